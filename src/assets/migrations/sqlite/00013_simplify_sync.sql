-- +migrate Up
DROP INDEX IF EXISTS idx_participants_sync_cursor;
DROP INDEX IF EXISTS idx_barcodes_sync_cursor;
DROP INDEX IF EXISTS idx_winners_sync_cursor;
DROP INDEX IF EXISTS idx_winners_excluded_sync_cursor;

DROP TABLE IF EXISTS sync_state;

DROP INDEX IF EXISTS idx_barcodes_external;

-- The table is rebuilt without the two columns. Every row keeps its id and the id
-- counter keeps its place, so references from other tables stay valid and no id that
-- was ever handed out is handed out again.
CREATE TABLE barcodes_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id INTEGER NOT NULL,
  participant_id INTEGER NOT NULL,
  participant_email TEXT NOT NULL,
  code TEXT NOT NULL,
  email_sent BOOLEAN NOT NULL DEFAULT FALSE,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMP
);

INSERT INTO barcodes_new (id, event_id, participant_id, participant_email, code, email_sent, created_at, updated_at, synced_at)
SELECT id, event_id, participant_id, participant_email, code, email_sent, created_at, updated_at, synced_at
FROM barcodes;

DELETE FROM sqlite_sequence WHERE name = 'barcodes_new';
INSERT INTO sqlite_sequence (name, seq)
SELECT 'barcodes_new', seq FROM sqlite_sequence WHERE name = 'barcodes';

DROP TABLE barcodes;
ALTER TABLE barcodes_new RENAME TO barcodes;

CREATE UNIQUE INDEX idx_barcodes_code ON barcodes (code);

CREATE TABLE sync_cursor (
  kind TEXT PRIMARY KEY,
  cursor_at TIMESTAMP NOT NULL
);

-- +migrate Down
DROP TABLE sync_cursor;

DROP INDEX idx_barcodes_code;

ALTER TABLE barcodes ADD COLUMN external_id TEXT;
ALTER TABLE barcodes ADD COLUMN source_instance TEXT NOT NULL DEFAULT 'local';
CREATE UNIQUE INDEX idx_barcodes_external ON barcodes (external_id) WHERE external_id IS NOT NULL;

CREATE TABLE sync_state (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sync_time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  sync_status TEXT NOT NULL,
  sync_error TEXT DEFAULT '',
  sync_kind TEXT DEFAULT '',
  metadata TEXT DEFAULT '{}'
);

INSERT INTO sync_state (sync_time, sync_status, sync_error, sync_kind)
VALUES ('2000-01-01 00:00:00', 'initialized', '', '');

CREATE INDEX idx_participants_sync_cursor ON events_participants (created_at);
CREATE INDEX idx_barcodes_sync_cursor ON barcodes (created_at);
CREATE INDEX idx_winners_sync_cursor ON winners (won_at);
CREATE INDEX idx_winners_excluded_sync_cursor ON winners_excluded (excluded_at);
