-- +migrate Up
CREATE TABLE jackpots (
  id BIGSERIAL PRIMARY KEY,
  event_id BIGINT NOT NULL REFERENCES events (id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'completed')),
  completed_at TIMESTAMPTZ,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMPTZ
);

CREATE TABLE jackpot_exclusions (
  id BIGSERIAL PRIMARY KEY,
  jackpot_id BIGINT NOT NULL REFERENCES jackpots (id) ON DELETE CASCADE,
  participant_id BIGINT NOT NULL REFERENCES events_participants (id) ON DELETE CASCADE,
  reason TEXT NOT NULL,
  excluded_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMPTZ,
  UNIQUE (jackpot_id, participant_id)
);

CREATE TABLE jackpot_winners (
  id BIGSERIAL PRIMARY KEY,
  jackpot_id BIGINT NOT NULL REFERENCES jackpots (id) ON DELETE CASCADE,
  participant_id BIGINT NOT NULL REFERENCES events_participants (id) ON DELETE CASCADE,
  draw_order INT NOT NULL,
  drawn_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  external_id TEXT,
  source_instance TEXT NOT NULL DEFAULT 'local',
  created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at TIMESTAMPTZ,
  UNIQUE (jackpot_id, participant_id)
);

CREATE INDEX idx_jackpots_event_status ON jackpots (event_id, status);
CREATE INDEX idx_jackpot_winners_order ON jackpot_winners (jackpot_id, draw_order);
CREATE UNIQUE INDEX idx_jackpots_external ON jackpots (external_id) WHERE external_id IS NOT NULL;
CREATE UNIQUE INDEX idx_exclusions_external ON jackpot_exclusions (external_id) WHERE external_id IS NOT NULL;
CREATE UNIQUE INDEX idx_winners_external ON jackpot_winners (external_id) WHERE external_id IS NOT NULL;

-- +migrate Down
DROP TABLE jackpot_winners;
DROP TABLE jackpot_exclusions;
DROP TABLE jackpots;
