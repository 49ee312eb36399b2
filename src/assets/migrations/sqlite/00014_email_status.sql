-- +migrate Up
ALTER TABLE barcodes ADD COLUMN email_status TEXT NOT NULL DEFAULT 'pending';
ALTER TABLE barcodes ADD COLUMN email_error TEXT NOT NULL DEFAULT '';
UPDATE barcodes SET email_status = 'sent' WHERE email_sent = TRUE;
ALTER TABLE barcodes DROP COLUMN email_sent;
CREATE INDEX idx_barcodes_email_status ON barcodes (email_status);

ALTER TABLE email_verifications ADD COLUMN email_status TEXT NOT NULL DEFAULT 'pending';
ALTER TABLE email_verifications ADD COLUMN email_error TEXT NOT NULL DEFAULT '';
UPDATE email_verifications SET email_status = 'sent' WHERE email_sent = TRUE;
ALTER TABLE email_verifications DROP COLUMN email_sent;
CREATE INDEX idx_email_verifications_email_status ON email_verifications (email_status);

-- +migrate Down
DROP INDEX idx_email_verifications_email_status;
ALTER TABLE email_verifications ADD COLUMN email_sent BOOLEAN NOT NULL DEFAULT FALSE;
UPDATE email_verifications SET email_sent = TRUE WHERE email_status = 'sent';
ALTER TABLE email_verifications DROP COLUMN email_error;
ALTER TABLE email_verifications DROP COLUMN email_status;

DROP INDEX idx_barcodes_email_status;
ALTER TABLE barcodes ADD COLUMN email_sent BOOLEAN NOT NULL DEFAULT FALSE;
UPDATE barcodes SET email_sent = TRUE WHERE email_status = 'sent';
ALTER TABLE barcodes DROP COLUMN email_error;
ALTER TABLE barcodes DROP COLUMN email_status;
