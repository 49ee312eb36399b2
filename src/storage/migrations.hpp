#pragma once
// Schema migrations: numbered SQL files embedded under migrations/sqlite and
// migrations/postgres, named "00001_events.sql" (five-digit version, snake-case name).
// A file holds an up part and a down part, each starting at its marker line:
//   -- +migrate Up
//   -- +migrate Down
// A part is sent to the database as written, as one script of semicolon-separated
// statements. The server only applies up parts.
//
// The runner keeps its own table schema_migrations(version, name, applied_at). It applies
// every pending version in ascending order, each in one transaction together with its
// bookkeeping row, so a failed version leaves no trace and is tried again on the next
// start. Progress goes to the structured log at INFO ("applying migration", "migration
// applied", with version and name); a failure is logged at ERROR ("migration failed").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace evenko::storage {

struct Migration {
  std::int64_t version = 0;
  std::string name;  // "events" for 00001_events.sql
  std::string up, down;
};

// Parses one migration file. Fails on a file name without a version or a text without
// an up marker.
Result<Migration> parseMigration(std::string_view fileName, std::string_view text);

// The embedded migrations of one engine directory ("migrations/sqlite"), by version.
Result<std::vector<Migration>> embeddedMigrations(std::string_view dir);

// The highest applied version (0 when none), creating the bookkeeping table if needed.
Result<std::int64_t> schemaVersion(const Context& ctx, Db& db);

// Applies the pending migrations of `all` (any order) in ascending version order, up to
// and including `upTo` when given. A failure is "migration %d (%s): %w" around the
// engine's error.
Status applyMigrations(const Context& ctx, Db& db, std::vector<Migration> all,
                       std::optional<std::int64_t> upTo = std::nullopt);

// Applies the embedded SQLite migrations over the application's database.
Status UpSqliteMigrations(const Context& ctx, Db& db);

// Applies the embedded PostgreSQL migrations over a separate, short-lived connection to
// dsn, closed on every path. Failures: "connect to postgres: %w", "ping postgres: %w",
// then the runner's own.
Status UpPostgresMigrations(const Context& ctx, std::string_view dsn);

}  // namespace evenko::storage
