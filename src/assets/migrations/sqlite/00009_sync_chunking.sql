-- +migrate Up
ALTER TABLE sync_state ADD COLUMN metadata TEXT DEFAULT '{}';

CREATE INDEX idx_participants_sync_cursor ON events_participants (created_at);
CREATE INDEX idx_barcodes_sync_cursor ON barcodes (created_at);
CREATE INDEX idx_winners_sync_cursor ON winners (won_at);
CREATE INDEX idx_winners_excluded_sync_cursor ON winners_excluded (excluded_at);

-- +migrate Down
DROP INDEX idx_winners_excluded_sync_cursor;
DROP INDEX idx_winners_sync_cursor;
DROP INDEX idx_barcodes_sync_cursor;
DROP INDEX idx_participants_sync_cursor;

ALTER TABLE sync_state DROP COLUMN metadata;
