#pragma once
// Throwaway databases for tests: a new SQLite file, or a new database on the PostgreSQL
// server named by EVENKO_TEST_PG_DSN. A migrated one is a copy of a template that got
// every embedded migration once per test program (a copied file; CREATE DATABASE ...
// TEMPLATE), so a test pays for a file copy or a database copy, not for the migrations.
// The templates are removed after the program's last test.
//
// Not thread-safe: tests set their databases up from the test thread.

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace evenko::testdb {

// The server DSN from EVENKO_TEST_PG_DSN, or nullptr when it is unset or empty.
const char* pgTestDsn();

// `dsn` (a postgres:// URL or key=value text) naming another database on its server, in
// the same form.
std::string pgDsnWithDatabase(const std::string& dsn, const std::string& database);

// The same in key=value form, whatever form `dsn` has (options can be appended to it).
std::string pgKeyValueDsn(const std::string& dsn, const std::string& database);

// Creates the database `name` on the test server, empty or migrated. Returns its DSN.
Result<std::string> createPgDatabase(const std::string& name, bool migrated);
// Drops it, closing whatever still connects to it. Errors are ignored.
void dropPgDatabase(const std::string& name);

// Writes a migrated SQLite database file at `path`.
Status copyMigratedSqlite(const std::filesystem::path& path);

}  // namespace evenko::testdb
