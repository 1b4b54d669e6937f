-- ChatGPT OAuth subscriptions: how a subscription authenticates, and its token metadata.
ALTER TABLE subscriptions ADD COLUMN auth_type TEXT NOT NULL DEFAULT 'api_key';
ALTER TABLE subscriptions ADD COLUMN oauth_metadata TEXT NOT NULL DEFAULT '{}';
