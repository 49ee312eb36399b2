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
// Unknown "_" options are ignored. Without options no pragma is issued.
//
// An in-memory database (":memory:", "", "file::memory:...", "mode=memory") lives in one
// connection, so the pool has exactly one; a file database has up to four. Each
// connection waits up to the busy timeout on a locked database, caches its prepared
// statements, and stops a running statement when the caller's context ends.

#include <memory>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace evenko::storage {

// Opens the database named by dsn and pings it with ctx (the first connection is opened
// at once). Errors are SQLite's own texts, unwrapped.
Result<std::unique_ptr<Db>> SQLiteConnect(const Context& ctx, std::string_view dsn);

}  // namespace evenko::storage
