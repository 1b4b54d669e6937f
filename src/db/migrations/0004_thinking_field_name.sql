ALTER TABLE subscriptions ADD COLUMN thinking_block_field_name TEXT NOT NULL DEFAULT 'thinking';

-- deepseek names its reasoning blocks 'think'.
UPDATE subscriptions
   SET supports_thinking_blocks = 1, thinking_block_field_name = 'think'
 WHERE provider_id = 'deepseek';
