-- +migrate Up
ALTER TABLE events_participants ADD COLUMN deleted_at TIMESTAMP;

CREATE INDEX idx_participants_deleted_at ON events_participants (deleted_at);

-- +migrate Down
DROP INDEX idx_participants_deleted_at;

ALTER TABLE events_participants DROP COLUMN deleted_at;
