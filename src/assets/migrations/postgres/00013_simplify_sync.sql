-- +migrate Up
DROP INDEX IF EXISTS idx_participants_sync_cursor;
DROP INDEX IF EXISTS idx_barcodes_sync_cursor;
DROP INDEX IF EXISTS idx_winners_sync_cursor;
DROP INDEX IF EXISTS idx_winners_excluded_sync_cursor;

DROP TABLE IF EXISTS sync_state;

DROP INDEX IF EXISTS idx_barcodes_external;

ALTER TABLE barcodes DROP COLUMN IF EXISTS external_id;
ALTER TABLE barcodes DROP COLUMN IF EXISTS source_instance;

CREATE UNIQUE INDEX idx_barcodes_code ON barcodes (code);

CREATE TABLE sync_cursor (
  kind TEXT PRIMARY KEY,
  cursor_at TIMESTAMPTZ NOT NULL
);

-- +migrate Down
DROP TABLE sync_cursor;

DROP INDEX idx_barcodes_code;

ALTER TABLE barcodes ADD COLUMN external_id TEXT;
ALTER TABLE barcodes ADD COLUMN source_instance TEXT NOT NULL DEFAULT 'local';
CREATE UNIQUE INDEX idx_barcodes_external ON barcodes (external_id) WHERE external_id IS NOT NULL;

CREATE TABLE sync_state (
  id BIGSERIAL PRIMARY KEY,
  sync_time TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  sync_status TEXT NOT NULL,
  sync_error TEXT DEFAULT '',
  sync_kind TEXT DEFAULT '',
  metadata TEXT DEFAULT '{}'
);

INSERT INTO sync_state (sync_time, sync_status, sync_error, sync_kind)
VALUES ('2000-01-01 00:00:00+00', 'initialized', '', '');

CREATE INDEX idx_participants_sync_cursor ON events_participants (created_at);
CREATE INDEX idx_barcodes_sync_cursor ON barcodes (created_at);
CREATE INDEX idx_winners_sync_cursor ON winners (won_at);
CREATE INDEX idx_winners_excluded_sync_cursor ON winners_excluded (excluded_at);
