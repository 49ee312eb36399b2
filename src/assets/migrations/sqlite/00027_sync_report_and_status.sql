-- +migrate Up
-- Where venues report visitors checked in: one row per visitor and instance, so that a
-- visitor let in at two places shows in the organisers' conflict report. A check-in made
-- on this server before any venue reported one is entered under this server's id.
CREATE TABLE sync_checkins (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id INTEGER NOT NULL,
  email TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  checked_in_at TIMESTAMP NOT NULL,
  UNIQUE (event_id, email, instance_id)
);

-- Each side of a refused row: which instance holds it and since when. Votes refused in a
-- car show name the show instead of an event.
ALTER TABLE sync_conflicts ADD COLUMN stored_instance TEXT NOT NULL DEFAULT '';
ALTER TABLE sync_conflicts ADD COLUMN stored_at TIMESTAMP;
ALTER TABLE sync_conflicts ADD COLUMN incoming_at TIMESTAMP;
ALTER TABLE sync_conflicts ADD COLUMN car_event_id INTEGER;
CREATE INDEX idx_sync_conflicts_car_event ON sync_conflicts (car_event_id, created_at)
  WHERE car_event_id IS NOT NULL;

-- A venue's account of its link to the online server (last run, rows refused, its clock's
-- correction), kept across restarts: one row of JSON under the kind 'link'.
CREATE TABLE sync_status (
  kind TEXT PRIMARY KEY,
  body TEXT NOT NULL
);

-- +migrate Down
DROP TABLE sync_status;
DROP INDEX idx_sync_conflicts_car_event;
ALTER TABLE sync_conflicts DROP COLUMN car_event_id;
ALTER TABLE sync_conflicts DROP COLUMN incoming_at;
ALTER TABLE sync_conflicts DROP COLUMN stored_at;
ALTER TABLE sync_conflicts DROP COLUMN stored_instance;
DROP TABLE sync_checkins;
