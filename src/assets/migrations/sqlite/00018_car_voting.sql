-- +migrate Up
CREATE TABLE car_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  is_active BOOLEAN NOT NULL DEFAULT FALSE,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMP
);

CREATE UNIQUE INDEX idx_car_events_external ON car_events (external_id) WHERE external_id IS NOT NULL;
CREATE UNIQUE INDEX idx_car_events_active ON car_events (is_active) WHERE is_active;

CREATE TABLE car_qrs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  car_event_id INTEGER NOT NULL REFERENCES car_events (id) ON DELETE CASCADE,
  description TEXT NOT NULL DEFAULT '',
  photo BLOB,
  photo_mime TEXT,
  photo_updated_at TIMESTAMP,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMP
);

CREATE UNIQUE INDEX idx_car_qrs_external ON car_qrs (external_id) WHERE external_id IS NOT NULL;
CREATE INDEX idx_car_qrs_event ON car_qrs (car_event_id);

CREATE TABLE car_votes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  car_event_id INTEGER NOT NULL REFERENCES car_events (id) ON DELETE CASCADE,
  car_qr_id INTEGER NOT NULL REFERENCES car_qrs (id) ON DELETE CASCADE,
  voter_token TEXT NOT NULL,
  voter_ip_ua_hash TEXT NOT NULL DEFAULT '',
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMP
);

CREATE UNIQUE INDEX idx_car_votes_external ON car_votes (external_id) WHERE external_id IS NOT NULL;
CREATE UNIQUE INDEX idx_car_votes_event_voter ON car_votes (car_event_id, voter_token);
CREATE INDEX idx_car_votes_qr ON car_votes (car_qr_id);

CREATE TABLE car_winners (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  car_event_id INTEGER NOT NULL REFERENCES car_events (id) ON DELETE CASCADE,
  car_qr_id INTEGER NOT NULL REFERENCES car_qrs (id),
  votes_count INTEGER NOT NULL,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMP,
  UNIQUE (car_event_id, car_qr_id)
);

CREATE UNIQUE INDEX idx_car_winners_external ON car_winners (external_id) WHERE external_id IS NOT NULL;

-- +migrate Down
DROP TABLE car_winners;
DROP TABLE car_votes;
DROP TABLE car_qrs;
DROP TABLE car_events;
