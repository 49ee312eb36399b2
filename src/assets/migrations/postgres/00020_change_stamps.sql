-- +migrate Up
-- The online server's own change stamp on every row it serves to pulls: set by the
-- database at each insert and update (clock_timestamp(), the moment of the write), so
-- pulls select rows by when this server stored them, never by a sender's updated_at.
CREATE FUNCTION evenko_stamp_change() RETURNS trigger AS $$
BEGIN
  NEW.changed_at := clock_timestamp();
  RETURN NEW;
END
$$ LANGUAGE plpgsql;

ALTER TABLE events ADD COLUMN changed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp();
ALTER TABLE events_participants ADD COLUMN changed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp();
ALTER TABLE barcodes ADD COLUMN changed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp();
ALTER TABLE car_events ADD COLUMN changed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp();
ALTER TABLE car_qrs ADD COLUMN changed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp();
ALTER TABLE car_votes ADD COLUMN changed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp();
ALTER TABLE car_winners ADD COLUMN changed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp();

CREATE TRIGGER events_changed BEFORE INSERT OR UPDATE ON events
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
CREATE TRIGGER events_participants_changed BEFORE INSERT OR UPDATE ON events_participants
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
CREATE TRIGGER barcodes_changed BEFORE INSERT OR UPDATE ON barcodes
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
CREATE TRIGGER car_events_changed BEFORE INSERT OR UPDATE ON car_events
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
CREATE TRIGGER car_qrs_changed BEFORE INSERT OR UPDATE ON car_qrs
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
CREATE TRIGGER car_votes_changed BEFORE INSERT OR UPDATE ON car_votes
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
CREATE TRIGGER car_winners_changed BEFORE INSERT OR UPDATE ON car_winners
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();

CREATE INDEX idx_events_changed ON events (changed_at);
CREATE INDEX idx_events_participants_changed ON events_participants (changed_at);
CREATE INDEX idx_barcodes_changed ON barcodes (changed_at);
CREATE INDEX idx_car_events_changed ON car_events (changed_at);
CREATE INDEX idx_car_qrs_changed ON car_qrs (changed_at);
CREATE INDEX idx_car_votes_changed ON car_votes (changed_at);
CREATE INDEX idx_car_winners_changed ON car_winners (changed_at);

-- +migrate Down
DROP TRIGGER events_changed ON events;
DROP TRIGGER events_participants_changed ON events_participants;
DROP TRIGGER barcodes_changed ON barcodes;
DROP TRIGGER car_events_changed ON car_events;
DROP TRIGGER car_qrs_changed ON car_qrs;
DROP TRIGGER car_votes_changed ON car_votes;
DROP TRIGGER car_winners_changed ON car_winners;
ALTER TABLE events DROP COLUMN changed_at;
ALTER TABLE events_participants DROP COLUMN changed_at;
ALTER TABLE barcodes DROP COLUMN changed_at;
ALTER TABLE car_events DROP COLUMN changed_at;
ALTER TABLE car_qrs DROP COLUMN changed_at;
ALTER TABLE car_votes DROP COLUMN changed_at;
ALTER TABLE car_winners DROP COLUMN changed_at;
DROP FUNCTION evenko_stamp_change();
