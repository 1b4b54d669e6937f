-- Daily usage totals; never cleaned up, so usage history survives the
-- retention cleanup of requests.
CREATE TABLE IF NOT EXISTS request_stats_daily (
    date_utc INTEGER NOT NULL,
    virtual_model_name TEXT NOT NULL,
    subscription_id TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    request_count INTEGER NOT NULL DEFAULT 0,
    success_count INTEGER NOT NULL DEFAULT 0,
    error_count INTEGER NOT NULL DEFAULT 0,
    timeout_count INTEGER NOT NULL DEFAULT 0,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    total_duration_ms_sum INTEGER NOT NULL DEFAULT 0,
    total_duration_ms_count INTEGER NOT NULL DEFAULT 0,
    ttft_ms_sum INTEGER NOT NULL DEFAULT 0,
    ttft_ms_count INTEGER NOT NULL DEFAULT 0,
    retry_count_sum INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (date_utc, virtual_model_name, subscription_id)
);

CREATE INDEX IF NOT EXISTS idx_stats_daily_date ON request_stats_daily (date_utc DESC);
