-- Drops supports_thinking_blocks with the same rebuild as version 5. Columns are
-- copied by name, so this also runs on a table repaired from an interrupted
-- rebuild.
PRAGMA foreign_keys=OFF;

DROP TABLE IF EXISTS subscriptions_new;

CREATE TABLE subscriptions_new (
    id TEXT PRIMARY KEY,
    provider_id TEXT NOT NULL,
    endpoint_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    api_key TEXT NOT NULL DEFAULT '',
    model_slot_opus TEXT NOT NULL,
    model_slot_sonnet TEXT NOT NULL,
    model_slot_haiku TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    is_auth_failed INTEGER NOT NULL DEFAULT 0,
    last_error_message TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    base_url TEXT NOT NULL,
    messages_path TEXT NOT NULL,
    auth_header_name TEXT NOT NULL,
    auth_header_format TEXT NOT NULL,
    required_headers TEXT NOT NULL DEFAULT '{}',
    forward_headers TEXT NOT NULL DEFAULT '[]',
    model_discovery TEXT NOT NULL DEFAULT '{}',
    provider_display_name TEXT NOT NULL,
    provider_icon TEXT NOT NULL DEFAULT '',
    is_user_defined INTEGER NOT NULL DEFAULT 0
);

INSERT INTO subscriptions_new (
    id, provider_id, endpoint_id, display_name, api_key,
    model_slot_opus, model_slot_sonnet, model_slot_haiku,
    enabled, is_auth_failed, last_error_message, created_at, updated_at,
    base_url, messages_path, auth_header_name, auth_header_format,
    required_headers, forward_headers, model_discovery,
    provider_display_name, provider_icon, is_user_defined)
SELECT
    id, provider_id, endpoint_id, display_name, api_key,
    model_slot_opus, model_slot_sonnet, model_slot_haiku,
    enabled, is_auth_failed, last_error_message, created_at, updated_at,
    base_url, messages_path, auth_header_name, auth_header_format,
    required_headers, forward_headers, model_discovery,
    provider_display_name, provider_icon, is_user_defined
FROM subscriptions;

DROP TABLE subscriptions;

ALTER TABLE subscriptions_new RENAME TO subscriptions;

PRAGMA foreign_keys=ON;
