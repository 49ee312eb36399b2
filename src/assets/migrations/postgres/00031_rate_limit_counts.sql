-- +migrate Up
-- The counts of the per-client limits (failed logins, unknown ticket codes, verification
-- mails), shared by every server over this database: one row per key, its window and the
-- events counted in it. A key's window opens with its first event and lasts the limit's
-- window; times are milliseconds since the epoch on the database's clock, so servers whose
-- clocks differ count in the same window. Counts are worth nothing after a crash, so the
-- table is not written to the write-ahead log.
CREATE UNLOGGED TABLE rate_limit_counts (
  key TEXT PRIMARY KEY,
  window_start BIGINT NOT NULL,
  window_end BIGINT NOT NULL,
  events INTEGER NOT NULL
);

-- +migrate Down
DROP TABLE rate_limit_counts;
