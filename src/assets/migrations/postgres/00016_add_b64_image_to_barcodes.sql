-- +migrate Up
ALTER TABLE barcodes ADD COLUMN b64_image TEXT NOT NULL DEFAULT '';

-- +migrate Down
ALTER TABLE barcodes DROP COLUMN b64_image;
