-- +migrate Up
ALTER TABLE events ADD COLUMN registration_enabled BOOLEAN NOT NULL DEFAULT TRUE;

-- +migrate Down
ALTER TABLE events DROP COLUMN registration_enabled;
