#pragma once
// SQLite behind the Db interface: a small pool of connections to one database file.
//
// The DSN is a file name or a "file:" URI and is opened as written (a missing file is
// created). Options in its query part that begin with "_" are ours, applied to every
// connection as it opens; the rest of a URI's query belongs to SQLite ("mode", "cache").
// For a plain file name the query part is removed before opening.
//   _pragma=NAME(VALUE) or _pragma=NAME=VALUE   PRAGMA NAME(VALUE), may repeat
//   _journal_mode / _journal, _foreign_keys / _fk, _synchronous / _sync,
//   _auto_vacuum / _vacuum, _cache_size, _case_sensitive_like / _cslike,
//   _defer_foreign_keys / _defer_fk, _ignore_check_constraints, _locking_mode / _locking,
//   _recursive_triggers / _rt, _secure_delete, _query_only    the PRAGMA of that name
//   _busy_timeout / _timeout=MS   busy wait in milliseconds (default 5000)
//   _txlock=deferred|immediate|exclusive   how begin() starts (default immediate)
//   _group_commit=MS   how long a batch of writes may stay open for more (default 2);
//                      0 commits every write by itself
// Unknown "_" options are ignored. Without options no pragma is issued.
//
// An in-memory database (":memory:", "", "file::memory:...", "mode=memory") lives in one
// connection, so the pool has exactly one; a file database has up to four. Each
// connection waits up to the busy timeout on a locked database, caches its prepared
// statements, and stops a running statement when the caller's context ends.
//
// Group commit (file databases): write units (a write statement outside a transaction,
// or a transaction from begin()) that meet at the writer share one transaction and one
// flush to disk. The first unit of a batch opens it (BEGIN); each later one runs inside
// a savepoint, kept when it succeeds and undone alone when it fails (or leaves a deferred
// foreign key broken), so a failing unit changes nothing while the others commit. A unit returns only once the COMMIT holding
// its work has succeeded; when that COMMIT fails, every unit of the batch fails. A batch
// is committed as soon as nobody waits for the writer (a lone write is never delayed),
// or once it holds 64 units or is a short window old. Pragmas, DDL and execScript()
// run outside of batches, after the open one is committed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace evenko::storage {

// Opens the database named by dsn and pings it with ctx (the first connection is opened
// at once). Errors are SQLite's own texts, unwrapped.
Result<std::unique_ptr<Db>> SQLiteConnect(const Context& ctx, std::string_view dsn);

// How the writer of a file database groups its writes: the callers waiting for it now,
// and the batches committed so far with the units they held. None for an in-memory
// database or without group commit.
struct SqliteWriterStats {
  int waiting = 0;
  std::int64_t batches = 0;
  std::int64_t units = 0;
};
std::optional<SqliteWriterStats> SQLiteWriterStats(const Db& db);

}  // namespace evenko::storage
