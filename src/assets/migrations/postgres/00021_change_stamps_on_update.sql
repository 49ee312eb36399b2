-- +migrate Up
-- An inserted row takes its change stamp from the column's default (clock_timestamp(),
-- the moment of the write, as the trigger sets it); inserts never name the column. Only
-- updates need the trigger, which spares a trigger call per row of a bulk insert.
DROP TRIGGER events_changed ON events;
CREATE TRIGGER events_changed BEFORE UPDATE ON events
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
DROP TRIGGER events_participants_changed ON events_participants;
CREATE TRIGGER events_participants_changed BEFORE UPDATE ON events_participants
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
DROP TRIGGER barcodes_changed ON barcodes;
CREATE TRIGGER barcodes_changed BEFORE UPDATE ON barcodes
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
DROP TRIGGER car_events_changed ON car_events;
CREATE TRIGGER car_events_changed BEFORE UPDATE ON car_events
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
DROP TRIGGER car_qrs_changed ON car_qrs;
CREATE TRIGGER car_qrs_changed BEFORE UPDATE ON car_qrs
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
DROP TRIGGER car_votes_changed ON car_votes;
CREATE TRIGGER car_votes_changed BEFORE UPDATE ON car_votes
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
DROP TRIGGER car_winners_changed ON car_winners;
CREATE TRIGGER car_winners_changed BEFORE UPDATE ON car_winners
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();

-- +migrate Down
DROP TRIGGER events_changed ON events;
CREATE TRIGGER events_changed BEFORE INSERT OR UPDATE ON events
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
DROP TRIGGER events_participants_changed ON events_participants;
CREATE TRIGGER events_participants_changed BEFORE INSERT OR UPDATE ON events_participants
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
DROP TRIGGER barcodes_changed ON barcodes;
CREATE TRIGGER barcodes_changed BEFORE INSERT OR UPDATE ON barcodes
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
DROP TRIGGER car_events_changed ON car_events;
CREATE TRIGGER car_events_changed BEFORE INSERT OR UPDATE ON car_events
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
DROP TRIGGER car_qrs_changed ON car_qrs;
CREATE TRIGGER car_qrs_changed BEFORE INSERT OR UPDATE ON car_qrs
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
DROP TRIGGER car_votes_changed ON car_votes;
CREATE TRIGGER car_votes_changed BEFORE INSERT OR UPDATE ON car_votes
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
DROP TRIGGER car_winners_changed ON car_winners;
CREATE TRIGGER car_winners_changed BEFORE INSERT OR UPDATE ON car_winners
  FOR EACH ROW EXECUTE FUNCTION evenko_stamp_change();
