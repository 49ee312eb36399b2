-- +migrate Up
-- What the online server knows of the instances that push to it: every instance id seen
-- in a push and the letter its ticket codes begin with. One instance per letter (the
-- unique index decides between two first pushes at once), so that two venues never issue
-- codes from one space.
CREATE TABLE sync_instances (
  instance_id TEXT PRIMARY KEY,
  letter TEXT NOT NULL UNIQUE,
  first_seen_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_seen_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Rows a push carried that could not be taken without moving a key to another row (a
-- ticket code stored here for another visitor): refused, and kept for the organisers.
CREATE TABLE sync_conflicts (
  id BIGSERIAL PRIMARY KEY,
  kind TEXT NOT NULL,
  event_id BIGINT NOT NULL,
  key TEXT NOT NULL,
  stored TEXT NOT NULL,
  incoming TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (kind, key, instance_id, incoming)
);
CREATE INDEX idx_sync_conflicts_event ON sync_conflicts (event_id, created_at);

-- Winners and skipped visitors travel to the venues too (one who won anywhere is not drawn
-- again anywhere): they get the change stamp that pulls select by.
ALTER TABLE winners ADD COLUMN changed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp();
ALTER TABLE winners_excluded ADD COLUMN changed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp();
CREATE TRIGGER winners_changed BEFORE INSERT OR UPDATE ON winners
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
CREATE TRIGGER winners_excluded_changed BEFORE INSERT OR UPDATE ON winners_excluded
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
CREATE INDEX idx_winners_changed ON winners (changed_at);
CREATE INDEX idx_winners_excluded_changed ON winners_excluded (changed_at);

-- +migrate Down
DROP TRIGGER winners_changed ON winners;
DROP TRIGGER winners_excluded_changed ON winners_excluded;
ALTER TABLE winners DROP COLUMN changed_at;
ALTER TABLE winners_excluded DROP COLUMN changed_at;
DROP TABLE sync_conflicts;
DROP TABLE sync_instances;
