-- +migrate Up
CREATE TABLE events (
  id BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  starts_at TIMESTAMPTZ,
  created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE events_participants (
  id BIGSERIAL PRIMARY KEY,
  event_id BIGINT NOT NULL,
  event_visited BOOLEAN NOT NULL DEFAULT FALSE,
  first_name TEXT NOT NULL,
  last_name TEXT NOT NULL,
  sur_name TEXT NOT NULL,
  email TEXT NOT NULL,
  phone TEXT NOT NULL,
  age INT NOT NULL,
  children_count INT NOT NULL,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMPTZ
);

CREATE TABLE barcodes (
  id BIGSERIAL PRIMARY KEY,
  event_id BIGINT NOT NULL,
  participant_id BIGINT NOT NULL,
  participant_email TEXT NOT NULL,
  code TEXT NOT NULL,
  email_sent BOOLEAN NOT NULL DEFAULT FALSE,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMPTZ
);

CREATE UNIQUE INDEX idx_participants_external ON events_participants (external_id) WHERE external_id IS NOT NULL;
CREATE UNIQUE INDEX idx_barcodes_external ON barcodes (external_id) WHERE external_id IS NOT NULL;

-- +migrate Down
DROP TABLE barcodes;
DROP TABLE events_participants;
DROP TABLE events;
