-- +migrate Up
-- Change stamps exist on the online instance (PostgreSQL) only. The version keeps both
-- series in step.

-- +migrate Down
