-- +migrate Up
ALTER TABLE events_participants ADD COLUMN sex TEXT;

-- +migrate Down
ALTER TABLE events_participants DROP COLUMN sex;
