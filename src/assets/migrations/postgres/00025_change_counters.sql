-- +migrate Up
-- Change counters, as on SQLite: rev counts a row's changes, pushed_rev is the count last
-- pushed or merged, and a row is unsynced while rev > pushed_rev. A new row starts at 1
-- over 0; every update that sets neither counter moves rev on (the trigger); merges and
-- push marks set them themselves. Rows already stored start as sent (the online server
-- pushes nothing; the columns are added without rewriting a row).
CREATE FUNCTION evenko_count_change() RETURNS trigger AS $$
BEGIN
  IF NEW.rev = OLD.rev AND NEW.pushed_rev = OLD.pushed_rev THEN
    NEW.rev := OLD.rev + 1;
  END IF;
  RETURN NEW;
END
$$ LANGUAGE plpgsql;

ALTER TABLE events_participants ADD COLUMN rev BIGINT NOT NULL DEFAULT 1,
  ADD COLUMN pushed_rev BIGINT NOT NULL DEFAULT 1;
ALTER TABLE events_participants ALTER COLUMN pushed_rev SET DEFAULT 0;
CREATE TRIGGER events_participants_rev BEFORE UPDATE ON events_participants
  FOR EACH ROW EXECUTE FUNCTION evenko_count_change();
CREATE INDEX idx_events_participants_unpushed ON events_participants (id) WHERE rev > pushed_rev;
ALTER TABLE barcodes ADD COLUMN rev BIGINT NOT NULL DEFAULT 1,
  ADD COLUMN pushed_rev BIGINT NOT NULL DEFAULT 1;
ALTER TABLE barcodes ALTER COLUMN pushed_rev SET DEFAULT 0;
CREATE TRIGGER barcodes_rev BEFORE UPDATE ON barcodes
  FOR EACH ROW EXECUTE FUNCTION evenko_count_change();
CREATE INDEX idx_barcodes_unpushed ON barcodes (id) WHERE rev > pushed_rev;
ALTER TABLE winners ADD COLUMN rev BIGINT NOT NULL DEFAULT 1,
  ADD COLUMN pushed_rev BIGINT NOT NULL DEFAULT 1;
ALTER TABLE winners ALTER COLUMN pushed_rev SET DEFAULT 0;
CREATE TRIGGER winners_rev BEFORE UPDATE ON winners
  FOR EACH ROW EXECUTE FUNCTION evenko_count_change();
CREATE INDEX idx_winners_unpushed ON winners (id) WHERE rev > pushed_rev;
ALTER TABLE winners_excluded ADD COLUMN rev BIGINT NOT NULL DEFAULT 1,
  ADD COLUMN pushed_rev BIGINT NOT NULL DEFAULT 1;
ALTER TABLE winners_excluded ALTER COLUMN pushed_rev SET DEFAULT 0;
CREATE TRIGGER winners_excluded_rev BEFORE UPDATE ON winners_excluded
  FOR EACH ROW EXECUTE FUNCTION evenko_count_change();
CREATE INDEX idx_winners_excluded_unpushed ON winners_excluded (id) WHERE rev > pushed_rev;
ALTER TABLE car_events ADD COLUMN rev BIGINT NOT NULL DEFAULT 1,
  ADD COLUMN pushed_rev BIGINT NOT NULL DEFAULT 1;
ALTER TABLE car_events ALTER COLUMN pushed_rev SET DEFAULT 0;
CREATE TRIGGER car_events_rev BEFORE UPDATE ON car_events
  FOR EACH ROW EXECUTE FUNCTION evenko_count_change();
CREATE INDEX idx_car_events_unpushed ON car_events (id) WHERE rev > pushed_rev;
ALTER TABLE car_qrs ADD COLUMN rev BIGINT NOT NULL DEFAULT 1,
  ADD COLUMN pushed_rev BIGINT NOT NULL DEFAULT 1;
ALTER TABLE car_qrs ALTER COLUMN pushed_rev SET DEFAULT 0;
CREATE TRIGGER car_qrs_rev BEFORE UPDATE ON car_qrs
  FOR EACH ROW EXECUTE FUNCTION evenko_count_change();
CREATE INDEX idx_car_qrs_unpushed ON car_qrs (id) WHERE rev > pushed_rev;
ALTER TABLE car_votes ADD COLUMN rev BIGINT NOT NULL DEFAULT 1,
  ADD COLUMN pushed_rev BIGINT NOT NULL DEFAULT 1;
ALTER TABLE car_votes ALTER COLUMN pushed_rev SET DEFAULT 0;
CREATE TRIGGER car_votes_rev BEFORE UPDATE ON car_votes
  FOR EACH ROW EXECUTE FUNCTION evenko_count_change();
CREATE INDEX idx_car_votes_unpushed ON car_votes (id) WHERE rev > pushed_rev;
ALTER TABLE car_winners ADD COLUMN rev BIGINT NOT NULL DEFAULT 1,
  ADD COLUMN pushed_rev BIGINT NOT NULL DEFAULT 1;
ALTER TABLE car_winners ALTER COLUMN pushed_rev SET DEFAULT 0;
CREATE TRIGGER car_winners_rev BEFORE UPDATE ON car_winners
  FOR EACH ROW EXECUTE FUNCTION evenko_count_change();
CREATE INDEX idx_car_winners_unpushed ON car_winners (id) WHERE rev > pushed_rev;

-- +migrate Down
DROP INDEX IF EXISTS idx_events_participants_unpushed;
DROP TRIGGER events_participants_rev ON events_participants;
ALTER TABLE events_participants DROP COLUMN pushed_rev, DROP COLUMN rev;
DROP INDEX IF EXISTS idx_barcodes_unpushed;
DROP TRIGGER barcodes_rev ON barcodes;
ALTER TABLE barcodes DROP COLUMN pushed_rev, DROP COLUMN rev;
DROP INDEX IF EXISTS idx_winners_unpushed;
DROP TRIGGER winners_rev ON winners;
ALTER TABLE winners DROP COLUMN pushed_rev, DROP COLUMN rev;
DROP INDEX IF EXISTS idx_winners_excluded_unpushed;
DROP TRIGGER winners_excluded_rev ON winners_excluded;
ALTER TABLE winners_excluded DROP COLUMN pushed_rev, DROP COLUMN rev;
DROP INDEX IF EXISTS idx_car_events_unpushed;
DROP TRIGGER car_events_rev ON car_events;
ALTER TABLE car_events DROP COLUMN pushed_rev, DROP COLUMN rev;
DROP INDEX IF EXISTS idx_car_qrs_unpushed;
DROP TRIGGER car_qrs_rev ON car_qrs;
ALTER TABLE car_qrs DROP COLUMN pushed_rev, DROP COLUMN rev;
DROP INDEX IF EXISTS idx_car_votes_unpushed;
DROP TRIGGER car_votes_rev ON car_votes;
ALTER TABLE car_votes DROP COLUMN pushed_rev, DROP COLUMN rev;
DROP INDEX IF EXISTS idx_car_winners_unpushed;
DROP TRIGGER car_winners_rev ON car_winners;
ALTER TABLE car_winners DROP COLUMN pushed_rev, DROP COLUMN rev;
DROP FUNCTION evenko_count_change();
