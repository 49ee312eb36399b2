-- +migrate Up
-- Change stamps serve pulls, and only the online instance (PostgreSQL) serves them: an
-- offline instance keeps its schema as it is. The version keeps both series in step.

-- +migrate Down
