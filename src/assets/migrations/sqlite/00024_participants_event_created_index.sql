-- +migrate Up
-- The participants list of an event is paged in the order of registration; with this
-- index a page reads its own rows in order, where before every page sorted the whole
-- event's registrations (joined to their tickets and wins) to return fifty of them.
CREATE INDEX IF NOT EXISTS idx_participants_event_created ON events_participants (event_id, created_at);

-- +migrate Down
DROP INDEX IF EXISTS idx_participants_event_created;
