-- +migrate Up
CREATE TABLE winners (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id INTEGER NOT NULL REFERENCES events (id) ON DELETE CASCADE,
  participant_id INTEGER NOT NULL REFERENCES events_participants (id) ON DELETE CASCADE,
  won_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMP,
  UNIQUE (event_id, participant_id)
);

CREATE INDEX idx_winners_event ON winners (event_id);
CREATE UNIQUE INDEX idx_winners_external_simplified ON winners (external_id) WHERE external_id IS NOT NULL;

CREATE TABLE winners_excluded (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id INTEGER NOT NULL REFERENCES events (id) ON DELETE CASCADE,
  participant_id INTEGER NOT NULL REFERENCES events_participants (id) ON DELETE CASCADE,
  excluded_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMP,
  UNIQUE (event_id, participant_id)
);

CREATE INDEX idx_winners_excluded_event ON winners_excluded (event_id);
CREATE UNIQUE INDEX idx_winners_excluded_external ON winners_excluded (external_id) WHERE external_id IS NOT NULL;

DROP TABLE jackpot_winners;
DROP TABLE jackpot_exclusions;
DROP TABLE jackpots;

-- +migrate Down
DROP TABLE winners_excluded;
DROP TABLE winners;

CREATE TABLE jackpots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id INTEGER NOT NULL REFERENCES events (id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'completed')),
  completed_at TIMESTAMP,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMP
);

CREATE TABLE jackpot_exclusions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  jackpot_id INTEGER NOT NULL REFERENCES jackpots (id) ON DELETE CASCADE,
  participant_id INTEGER NOT NULL REFERENCES events_participants (id) ON DELETE CASCADE,
  reason TEXT NOT NULL,
  excluded_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMP,
  UNIQUE (jackpot_id, participant_id)
);

CREATE TABLE jackpot_winners (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  jackpot_id INTEGER NOT NULL REFERENCES jackpots (id) ON DELETE CASCADE,
  participant_id INTEGER NOT NULL REFERENCES events_participants (id) ON DELETE CASCADE,
  draw_order INTEGER NOT NULL,
  drawn_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMP,
  UNIQUE (jackpot_id, participant_id)
);

CREATE INDEX idx_jackpots_event_status ON jackpots (event_id, status);
CREATE INDEX idx_jackpot_winners_order ON jackpot_winners (jackpot_id, draw_order);
CREATE UNIQUE INDEX idx_jackpots_external ON jackpots (external_id) WHERE external_id IS NOT NULL;
CREATE UNIQUE INDEX idx_exclusions_external ON jackpot_exclusions (external_id) WHERE external_id IS NOT NULL;
CREATE UNIQUE INDEX idx_winners_external ON jackpot_winners (external_id) WHERE external_id IS NOT NULL;
