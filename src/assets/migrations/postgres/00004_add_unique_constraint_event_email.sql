-- +migrate Up
CREATE UNIQUE INDEX idx_events_participants_event_email ON events_participants (event_id, email);

-- +migrate Down
DROP INDEX idx_events_participants_event_email;
