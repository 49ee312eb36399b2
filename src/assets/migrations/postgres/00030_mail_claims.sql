-- +migrate Up
-- Mail delivery shared by the replicas of one database. A letter's row is claimed by the
-- replica about to send it until claimed_until; once that has passed (the replica died
-- mid-letter) another one takes it. mail_pace keeps, per mail job, the database clock's
-- time of the job's last letter on any replica, so the pace holds across replicas and
-- rounds. Both belong to this instance alone (never synced).
ALTER TABLE barcodes ADD COLUMN claimed_until TIMESTAMPTZ NULL;
ALTER TABLE email_verifications ADD COLUMN claimed_until TIMESTAMPTZ NULL;
CREATE TABLE mail_pace (
  job TEXT PRIMARY KEY,
  last_sent_at TIMESTAMPTZ NOT NULL
);

-- +migrate Down
DROP TABLE mail_pace;
ALTER TABLE email_verifications DROP COLUMN claimed_until;
ALTER TABLE barcodes DROP COLUMN claimed_until;
