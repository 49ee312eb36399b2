-- +migrate Up
-- Every read of a participant asks whether they have won; without this index that
-- question scans the winners table.
CREATE INDEX IF NOT EXISTS idx_winners_participant ON winners (participant_id);

-- +migrate Down
DROP INDEX IF EXISTS idx_winners_participant;
