-- +migrate Up
ALTER TABLE events ADD COLUMN series TEXT NOT NULL DEFAULT '';
ALTER TABLE events ADD COLUMN is_active BOOLEAN NOT NULL DEFAULT FALSE;

CREATE INDEX idx_events_is_active ON events (is_active);

-- +migrate Down
DROP INDEX idx_events_is_active;

ALTER TABLE events DROP COLUMN is_active;
ALTER TABLE events DROP COLUMN series;
