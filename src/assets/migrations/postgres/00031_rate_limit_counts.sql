-- +migrate Up
-- The counts of the per-client limits (failed logins, unknown ticket codes, verification
-- mails), shared by every server over this database: one row per key and fixed window.
-- Windows are reckoned in milliseconds since the epoch on the database's clock, so servers
-- whose clocks differ still count in the same window. Counts are worth nothing after a
-- crash, so the table is not written to the write-ahead log.
CREATE UNLOGGED TABLE rate_limit_counts (
  key TEXT NOT NULL,
  window_start BIGINT NOT NULL,
  window_end BIGINT NOT NULL,
  events INTEGER NOT NULL,
  PRIMARY KEY (key, window_start)
);

-- +migrate Down
DROP TABLE rate_limit_counts;
