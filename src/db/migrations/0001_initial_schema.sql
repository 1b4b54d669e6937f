-- Initial schema: subscriptions, virtual-model routing, model cache, request log, onboarding.
CREATE TABLE IF NOT EXISTS subscriptions (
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

CREATE TABLE IF NOT EXISTS virtual_model_bindings (
    virtual_model_name TEXT NOT NULL,
    position INTEGER NOT NULL,
    subscription_id TEXT NOT NULL REFERENCES subscriptions(id) ON DELETE CASCADE,
    PRIMARY KEY (virtual_model_name, position)
);

CREATE INDEX IF NOT EXISTS idx_virtual_model_bindings_sub
    ON virtual_model_bindings (subscription_id);

CREATE TABLE IF NOT EXISTS virtual_model_config (
    virtual_model_name TEXT PRIMARY KEY,
    mode TEXT NOT NULL DEFAULT 'sequential'
);

-- No foreign key: a cached list may briefly outlive its subscription.
CREATE TABLE IF NOT EXISTS model_list_cache (
    subscription_id TEXT NOT NULL,
    endpoint_id TEXT NOT NULL,
    fetched_at INTEGER NOT NULL,
    models_json TEXT NOT NULL,
    PRIMARY KEY (subscription_id, endpoint_id)
);

-- No foreign key: request rows outlive deleted subscriptions.
CREATE TABLE IF NOT EXISTS requests (
    id TEXT PRIMARY KEY,
    timestamp INTEGER NOT NULL,
    virtual_model_name TEXT NOT NULL,
    subscription_id TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    endpoint_id TEXT NOT NULL,
    real_model_name TEXT NOT NULL,
    response_model_name TEXT,
    is_streaming INTEGER NOT NULL,
    status TEXT NOT NULL,
    http_status INTEGER,
    ttft_ms INTEGER,
    total_latency_ms INTEGER,
    upstream_input_tokens INTEGER,
    upstream_output_tokens INTEGER,
    upstream_cache_creation INTEGER,
    upstream_cache_read INTEGER,
    retry_count INTEGER NOT NULL DEFAULT 0,
    error_message TEXT
);

CREATE INDEX IF NOT EXISTS idx_timestamp ON requests (timestamp);
CREATE INDEX IF NOT EXISTS idx_subscription ON requests (subscription_id);
CREATE INDEX IF NOT EXISTS idx_virtual_model_ts ON requests (virtual_model_name, timestamp);
CREATE INDEX IF NOT EXISTS idx_status ON requests (status);

CREATE TABLE IF NOT EXISTS onboarding (
    id INTEGER PRIMARY KEY,
    completed INTEGER NOT NULL DEFAULT 0
);
