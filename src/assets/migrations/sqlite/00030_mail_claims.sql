-- +migrate Up
-- Mail delivery: a letter's row is claimed by the run about to send it until
-- claimed_until; once that has passed (the process died mid-letter) a later run takes it.
-- mail_pace keeps, per mail job, the time of the job's last letter, so the pace holds
-- across runs. Both belong to this instance alone (never synced).
ALTER TABLE barcodes ADD COLUMN claimed_until TIMESTAMP NULL;
ALTER TABLE email_verifications ADD COLUMN claimed_until TIMESTAMP NULL;
CREATE TABLE mail_pace (
  job TEXT PRIMARY KEY,
  last_sent_at TIMESTAMP NOT NULL
);

-- +migrate Down
DROP TABLE mail_pace;
ALTER TABLE email_verifications DROP COLUMN claimed_until;
ALTER TABLE barcodes DROP COLUMN claimed_until;
