-- Capability snapshot copied from the provider file when a subscription is created.
ALTER TABLE subscriptions ADD COLUMN supports_thinking_blocks INTEGER NOT NULL DEFAULT 0;
