-- +migrate Up
CREATE TABLE sync_state (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sync_time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  sync_status TEXT NOT NULL,
  sync_error TEXT DEFAULT '',
  sync_kind TEXT DEFAULT ''
);

INSERT INTO sync_state (sync_time, sync_status, sync_error, sync_kind)
VALUES ('2000-01-01 00:00:00', 'initialized', '', '');

-- +migrate Down
DROP TABLE sync_state;
