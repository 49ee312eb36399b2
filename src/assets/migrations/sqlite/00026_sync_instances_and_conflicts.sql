-- +migrate Up
-- What the online server knows of the instances that push to it: every instance id seen
-- in a push and the letter its ticket codes begin with. One instance per letter (the
-- unique index decides between two first pushes at once), so that two venues never issue
-- codes from one space.
CREATE TABLE sync_instances (
  instance_id TEXT PRIMARY KEY,
  letter TEXT NOT NULL UNIQUE,
  first_seen_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_seen_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Rows a push carried that could not be taken without moving a key to another row (a
-- ticket code stored here for another visitor): refused, and kept for the organisers.
CREATE TABLE sync_conflicts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  event_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  stored TEXT NOT NULL,
  incoming TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (kind, key, instance_id, incoming)
);
CREATE INDEX idx_sync_conflicts_event ON sync_conflicts (event_id, created_at);
-- (Winners get a change stamp on the online instance only, which serves pulls.)

-- +migrate Down
DROP TABLE sync_conflicts;
DROP TABLE sync_instances;
