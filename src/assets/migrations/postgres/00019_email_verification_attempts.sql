-- +migrate Up
ALTER TABLE email_verifications ADD COLUMN failed_attempts INT NOT NULL DEFAULT 0;

-- +migrate Down
ALTER TABLE email_verifications DROP COLUMN failed_attempts;
