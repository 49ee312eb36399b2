-- +migrate Up
CREATE TABLE events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  starts_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE events_participants (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id INTEGER NOT NULL,
  event_visited BOOLEAN NOT NULL DEFAULT FALSE,
  first_name TEXT NOT NULL,
  last_name TEXT NOT NULL,
  sur_name TEXT NOT NULL,
  email TEXT NOT NULL,
  phone TEXT NOT NULL,
  age INTEGER NOT NULL,
  children_count INTEGER NOT NULL,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMP
);

CREATE TABLE barcodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id INTEGER NOT NULL,
  participant_id INTEGER NOT NULL,
  participant_email TEXT NOT NULL,
  code TEXT NOT NULL,
  email_sent BOOLEAN NOT NULL DEFAULT FALSE,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMP
);

CREATE UNIQUE INDEX idx_participants_external ON events_participants (external_id) WHERE external_id IS NOT NULL;
CREATE UNIQUE INDEX idx_barcodes_external ON barcodes (external_id) WHERE external_id IS NOT NULL;

-- +migrate Down
DROP TABLE barcodes;
DROP TABLE events_participants;
DROP TABLE events;
