-- +migrate Up
-- Passes that let a phone at the entrance scan and register for one event, and the
-- sessions opened with them. Both belong to this instance alone (never synced). A pass's
-- secret and a session's id are kept as their SHA-256 only.
CREATE TABLE gate_passes (
  id BIGSERIAL PRIMARY KEY,
  event_id BIGINT NOT NULL REFERENCES events (id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ NOT NULL,
  expires_at TIMESTAMPTZ NOT NULL,
  revoked_at TIMESTAMPTZ NULL,
  last_seen_at TIMESTAMPTZ NULL
);
CREATE INDEX idx_gate_passes_event_id ON gate_passes (event_id);

CREATE TABLE gate_sessions (
  id_hash TEXT PRIMARY KEY,
  gate_pass_id BIGINT NOT NULL REFERENCES gate_passes (id) ON DELETE CASCADE,
  expires_at TIMESTAMPTZ NOT NULL,
  created_at TIMESTAMPTZ NOT NULL
);
CREATE INDEX idx_gate_sessions_pass ON gate_sessions (gate_pass_id);

-- +migrate Down
DROP TABLE gate_sessions;
DROP TABLE gate_passes;
