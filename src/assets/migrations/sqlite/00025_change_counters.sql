-- +migrate Up
-- What a venue still has to push is told by counters of each row's own, never by
-- comparing its clock with the online server's: rev counts the row's changes, pushed_rev
-- is the count last pushed or merged, and a row is unsynced while rev > pushed_rev. A new
-- local row starts at 1 over 0; every update that sets neither counter (any local write)
-- moves rev on by a trigger; merges and push marks set the counters themselves.
-- Rows the old rule counted as sent start as sent.
ALTER TABLE events_participants ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE events_participants ADD COLUMN pushed_rev INTEGER NOT NULL DEFAULT 0;
UPDATE events_participants SET pushed_rev = 1 WHERE synced_at IS NOT NULL AND updated_at <= synced_at;
CREATE TRIGGER events_participants_rev AFTER UPDATE ON events_participants FOR EACH ROW
  WHEN NEW.rev = OLD.rev AND NEW.pushed_rev = OLD.pushed_rev
  BEGIN UPDATE events_participants SET rev = OLD.rev + 1 WHERE id = NEW.id; END;
CREATE INDEX idx_events_participants_unpushed ON events_participants (id) WHERE rev > pushed_rev;
ALTER TABLE barcodes ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE barcodes ADD COLUMN pushed_rev INTEGER NOT NULL DEFAULT 0;
UPDATE barcodes SET pushed_rev = 1 WHERE synced_at IS NOT NULL AND updated_at <= synced_at;
CREATE TRIGGER barcodes_rev AFTER UPDATE ON barcodes FOR EACH ROW
  WHEN NEW.rev = OLD.rev AND NEW.pushed_rev = OLD.pushed_rev
  BEGIN UPDATE barcodes SET rev = OLD.rev + 1 WHERE id = NEW.id; END;
CREATE INDEX idx_barcodes_unpushed ON barcodes (id) WHERE rev > pushed_rev;
ALTER TABLE winners ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE winners ADD COLUMN pushed_rev INTEGER NOT NULL DEFAULT 0;
UPDATE winners SET pushed_rev = 1 WHERE synced_at IS NOT NULL AND updated_at <= synced_at;
CREATE TRIGGER winners_rev AFTER UPDATE ON winners FOR EACH ROW
  WHEN NEW.rev = OLD.rev AND NEW.pushed_rev = OLD.pushed_rev
  BEGIN UPDATE winners SET rev = OLD.rev + 1 WHERE id = NEW.id; END;
CREATE INDEX idx_winners_unpushed ON winners (id) WHERE rev > pushed_rev;
ALTER TABLE winners_excluded ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE winners_excluded ADD COLUMN pushed_rev INTEGER NOT NULL DEFAULT 0;
UPDATE winners_excluded SET pushed_rev = 1 WHERE synced_at IS NOT NULL AND updated_at <= synced_at;
CREATE TRIGGER winners_excluded_rev AFTER UPDATE ON winners_excluded FOR EACH ROW
  WHEN NEW.rev = OLD.rev AND NEW.pushed_rev = OLD.pushed_rev
  BEGIN UPDATE winners_excluded SET rev = OLD.rev + 1 WHERE id = NEW.id; END;
CREATE INDEX idx_winners_excluded_unpushed ON winners_excluded (id) WHERE rev > pushed_rev;
ALTER TABLE car_events ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE car_events ADD COLUMN pushed_rev INTEGER NOT NULL DEFAULT 0;
UPDATE car_events SET pushed_rev = 1 WHERE synced_at IS NOT NULL AND updated_at <= synced_at;
CREATE TRIGGER car_events_rev AFTER UPDATE ON car_events FOR EACH ROW
  WHEN NEW.rev = OLD.rev AND NEW.pushed_rev = OLD.pushed_rev
  BEGIN UPDATE car_events SET rev = OLD.rev + 1 WHERE id = NEW.id; END;
CREATE INDEX idx_car_events_unpushed ON car_events (id) WHERE rev > pushed_rev;
ALTER TABLE car_qrs ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE car_qrs ADD COLUMN pushed_rev INTEGER NOT NULL DEFAULT 0;
UPDATE car_qrs SET pushed_rev = 1 WHERE synced_at IS NOT NULL AND updated_at <= synced_at;
CREATE TRIGGER car_qrs_rev AFTER UPDATE ON car_qrs FOR EACH ROW
  WHEN NEW.rev = OLD.rev AND NEW.pushed_rev = OLD.pushed_rev
  BEGIN UPDATE car_qrs SET rev = OLD.rev + 1 WHERE id = NEW.id; END;
CREATE INDEX idx_car_qrs_unpushed ON car_qrs (id) WHERE rev > pushed_rev;
ALTER TABLE car_votes ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE car_votes ADD COLUMN pushed_rev INTEGER NOT NULL DEFAULT 0;
UPDATE car_votes SET pushed_rev = 1 WHERE synced_at IS NOT NULL AND updated_at <= synced_at;
CREATE TRIGGER car_votes_rev AFTER UPDATE ON car_votes FOR EACH ROW
  WHEN NEW.rev = OLD.rev AND NEW.pushed_rev = OLD.pushed_rev
  BEGIN UPDATE car_votes SET rev = OLD.rev + 1 WHERE id = NEW.id; END;
CREATE INDEX idx_car_votes_unpushed ON car_votes (id) WHERE rev > pushed_rev;
ALTER TABLE car_winners ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE car_winners ADD COLUMN pushed_rev INTEGER NOT NULL DEFAULT 0;
UPDATE car_winners SET pushed_rev = 1 WHERE synced_at IS NOT NULL AND updated_at <= synced_at;
CREATE TRIGGER car_winners_rev AFTER UPDATE ON car_winners FOR EACH ROW
  WHEN NEW.rev = OLD.rev AND NEW.pushed_rev = OLD.pushed_rev
  BEGIN UPDATE car_winners SET rev = OLD.rev + 1 WHERE id = NEW.id; END;
CREATE INDEX idx_car_winners_unpushed ON car_winners (id) WHERE rev > pushed_rev;

-- +migrate Down
DROP INDEX IF EXISTS idx_events_participants_unpushed;
DROP TRIGGER IF EXISTS events_participants_rev;
ALTER TABLE events_participants DROP COLUMN pushed_rev;
ALTER TABLE events_participants DROP COLUMN rev;
DROP INDEX IF EXISTS idx_barcodes_unpushed;
DROP TRIGGER IF EXISTS barcodes_rev;
ALTER TABLE barcodes DROP COLUMN pushed_rev;
ALTER TABLE barcodes DROP COLUMN rev;
DROP INDEX IF EXISTS idx_winners_unpushed;
DROP TRIGGER IF EXISTS winners_rev;
ALTER TABLE winners DROP COLUMN pushed_rev;
ALTER TABLE winners DROP COLUMN rev;
DROP INDEX IF EXISTS idx_winners_excluded_unpushed;
DROP TRIGGER IF EXISTS winners_excluded_rev;
ALTER TABLE winners_excluded DROP COLUMN pushed_rev;
ALTER TABLE winners_excluded DROP COLUMN rev;
DROP INDEX IF EXISTS idx_car_events_unpushed;
DROP TRIGGER IF EXISTS car_events_rev;
ALTER TABLE car_events DROP COLUMN pushed_rev;
ALTER TABLE car_events DROP COLUMN rev;
DROP INDEX IF EXISTS idx_car_qrs_unpushed;
DROP TRIGGER IF EXISTS car_qrs_rev;
ALTER TABLE car_qrs DROP COLUMN pushed_rev;
ALTER TABLE car_qrs DROP COLUMN rev;
DROP INDEX IF EXISTS idx_car_votes_unpushed;
DROP TRIGGER IF EXISTS car_votes_rev;
ALTER TABLE car_votes DROP COLUMN pushed_rev;
ALTER TABLE car_votes DROP COLUMN rev;
DROP INDEX IF EXISTS idx_car_winners_unpushed;
DROP TRIGGER IF EXISTS car_winners_rev;
ALTER TABLE car_winners DROP COLUMN pushed_rev;
ALTER TABLE car_winners DROP COLUMN rev;
