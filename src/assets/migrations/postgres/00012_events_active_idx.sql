-- +migrate Up
CREATE UNIQUE INDEX idx_events_is_active_uniq ON events (is_active) WHERE is_active = TRUE;

-- +migrate Down
DROP INDEX idx_events_is_active_uniq;
