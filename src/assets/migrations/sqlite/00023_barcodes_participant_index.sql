-- +migrate Up
-- The participants list joins every registration to its ticket, and a draw looks up the
-- drawn one's ticket; without this index each of those scans the barcodes table, so the
-- list's time grows with the square of the registrations.
CREATE INDEX IF NOT EXISTS idx_barcodes_participant ON barcodes (participant_id);

-- +migrate Down
DROP INDEX IF EXISTS idx_barcodes_participant;
