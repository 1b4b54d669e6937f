-- Keep the (truncated) upstream answer of a request to diagnose errors.
ALTER TABLE requests ADD COLUMN upstream_response_body TEXT;

CREATE TABLE IF NOT EXISTS events (
    id TEXT PRIMARY KEY,
    timestamp INTEGER NOT NULL,
    kind TEXT NOT NULL,
    severity TEXT NOT NULL,
    subscription_id TEXT,
    request_id TEXT,
    summary TEXT NOT NULL,
    payload TEXT
);

CREATE INDEX IF NOT EXISTS idx_events_timestamp ON events (timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_events_kind_ts ON events (kind, timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_events_subscription_ts ON events (subscription_id, timestamp DESC);
