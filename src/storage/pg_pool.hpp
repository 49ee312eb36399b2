#pragma once
// PostgreSQL behind the Db interface (libpq): a pool of at most maxConns connections,
// opened on demand, each with a 5-second connect limit and the session settings
// TimeZone=UTC, DateStyle=ISO and bytea_output=hex (added to the DSN's own "options").
// Statements are prepared once per connection (cached by their text and parameter
// types) and run with text parameters (bytes go binary) and text results. A running
// statement is cancelled on the server (PQcancel) when the caller's context is cancelled
// or reaches its deadline. Opening a connection is bounded by the 5-second connect
// limit, not by the context.
//
// Every statement runs inside a trace span "query" with the attribute "sql" (the
// statement as sent); a failure is recorded on the span, whose status becomes error
// "query failed".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace evenko::storage {

// The connection parameters the pool uses for dsn (a postgres:// URL or key=value text):
// keywords and values for PQconnectdbParams, with connect_timeout 5 and the session
// settings above added to the DSN's "options". Errors: libpq's parse message.
struct PgConnParams {
  std::vector<std::string> keys, values;
};
Result<PgConnParams> ParsePgDsn(std::string_view dsn);

// Parses dsn (a postgres:// URL or key=value text) and makes the pool; no connection is
// opened yet. maxConns <= 0 means 20. Errors: "parse postgres dsn: %w",
// "connect to postgres: %w".
Result<std::unique_ptr<Db>> NewPool(const Context& ctx, std::string_view dsn, int maxConns);

// NewPool with its failure wrapped as "connect postgres: %w".
Result<std::unique_ptr<Db>> PostgresConnect(const Context& ctx, std::string_view dsn, int maxConns);

// The statement with each `?` outside quotes and comments replaced by $1, $2, ...
std::string numberPlaceholders(std::string_view sql);

}  // namespace evenko::storage
