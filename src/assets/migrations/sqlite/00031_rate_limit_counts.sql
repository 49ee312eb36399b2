-- +migrate Up
-- Nothing here: an offline server counts its per-client limits in memory (the online
-- servers share theirs in PostgreSQL). The file keeps both engines' versions in step.
SELECT 1;

-- +migrate Down
SELECT 1;
