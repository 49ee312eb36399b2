#pragma once
// The engine-neutral SQL layer under the repository: one way to run a statement on
// SQLite (SqliteDb) and on PostgreSQL (PgPool).
//
// Statements are written once, with `?` placeholders. The PostgreSQL layer numbers them
// ($1, $2, ...) when it prepares the statement; a `?` inside a quoted literal, a quoted
// identifier or a comment is left alone. Columns are always named (no `*`).
//
// Parameters (Value) are typed. On PostgreSQL each kind is sent with a fixed type:
// integer → BIGINT, flag → BOOLEAN, text → TEXT, bytes → BYTEA, time → TIMESTAMPTZ,
// id list → BIGINT[]. So `? IS NULL`, `COALESCE(?, ...)` and comparisons work without
// casts as long as the value is typed; an untyped null (Value{} or nullptr) lets the
// server infer the type, which works in VALUES lists, `SET col = ?` and comparisons with a
// column, but not in `? IS NULL`: bind a typed null (`std::optional<T>{}`) or write
// CAST(? AS TEXT) / CAST(? AS BIGINT) there. A BIGINT parameter is assigned to an INT
// column and compared with one without casts.
//
// Engine forms:
//   flag  SQLite 1/0, PostgreSQL true/false. SQL literals TRUE/FALSE work on both.
//   time  SQLite: UTC text "YYYY-MM-DD HH:MM:SS[.fraction]+00:00" (fraction without
//         trailing zeros, left out when zero); it begins with the layout of SQLite's
//         CURRENT_TIMESTAMP ("YYYY-MM-DD HH:MM:SS"), so text order is time order across
//         both forms. PostgreSQL: TIMESTAMPTZ (the session time zone is UTC), which
//         keeps microseconds: nanoseconds come back rounded.
//   bytes SQLite BLOB, PostgreSQL BYTEA.
//   ids   one parameter on both engines: PostgreSQL BIGINT[], SQLite the JSON array
//         text "[1,2,3]". Write the test with dialect().inIds("id"), which gives
//         "id = ANY(?)" or "id IN (SELECT value FROM json_each(?))": one statement text
//         for every list length.
// "Now" written by the program: bind nowValue(). On SQLite, CURRENT_TIMESTAMP in SQL has
// whole seconds only; prefer a bound now wherever sub-second order matters.
//
// Errors: the engine's own text, unwrapped (SQLite's message, PostgreSQL's primary
// message); callers wrap them with their step ("insert event: %w"). A unique-constraint
// violation also carries ErrUniqueViolation. When the context is cancelled or past its
// deadline, before or during a statement, the error is the context's error (ErrCanceled
// / ErrDeadlineExceeded) and the statement is interrupted on the server side.
//
// Threads: a Db is shared by all threads. A Tx belongs to one thread at a time. While a
// thread holds an open Tx it must run its statements on the Tx, not on the Db (an
// in-memory SQLite database has a single connection, which the Tx holds).

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace evenko::storage {

// Carried (next to the engine's text) by errors of unique-constraint violations:
// PostgreSQL SQLSTATE 23505, SQLite "UNIQUE constraint failed".
inline constexpr Kind ErrUniqueViolation{"unique violation"};

// Binary data (as opposed to text).
struct Bytes {
  std::string data;
};

// A list of ids bound as one parameter (see "ids" above).
struct Ids {
  std::vector<std::int64_t> ids;
};

// One bound parameter. Converts implicitly from the usual C++ types; a std::optional
// binds a null of its type when absent.
class Value {
 public:
  enum class Type { Null, Int, Bool, Text, Bytes, Time, Ids };

  Value() = default;  // untyped null
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool v) : type_(Type::Bool), v_(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v)
      : type_(Type::Int), v_(static_cast<std::int64_t>(v)) {}
  Value(std::string v) : type_(Type::Text), v_(std::move(v)) {}
  Value(std::string_view v) : type_(Type::Text), v_(std::string(v)) {}
  Value(const char* v) : type_(Type::Text), v_(std::string(v)) {}
  Value(Bytes v) : type_(Type::Bytes), v_(std::move(v)) {}
  Value(SysTime v) : type_(Type::Time), v_(v) {}
  Value(Ids v) : type_(Type::Ids), v_(std::move(v)) {}
  template <class T>
  Value(const std::optional<T>& v) : Value(v ? Value(*v) : typedNull<T>()) {}

  Type type() const { return type_; }  // also of a typed null
  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
  bool asBool() const { return std::get<bool>(v_); }
  const std::string& asText() const { return std::get<std::string>(v_); }
  const std::string& asBytes() const { return std::get<Bytes>(v_).data; }
  SysTime asTime() const { return std::get<SysTime>(v_); }
  const std::vector<std::int64_t>& asIds() const { return std::get<Ids>(v_).ids; }

 private:
  template <class T>
  static Value typedNull() {
    Value v;
    v.type_ = Value(T{}).type_;
    return v;
  }

  Type type_ = Type::Null;
  std::variant<std::monostate, std::int64_t, bool, std::string, Bytes, SysTime, Ids> v_;
};

using Params = std::vector<Value>;

// The program's "now": the current instant (sub-second, UTC on SQLite).
Value nowValue();

// One result row, read by column index (0-based). Reading never fails loudly: a value
// that cannot be converted (a malformed time, a non-number for i64) yields the zero value
// and makes the statement fail with "scan: column N: ..." once the row callback returns.
// A Row is valid only inside the callback.
class Row {
 public:
  virtual ~Row() = default;
  virtual int size() const = 0;
  virtual bool isNull(int col) const = 0;

  // Null → 0 / "" / false / zeroTime(); the opt* readers give nullopt instead.
  std::int64_t i64(int col) const;
  std::optional<std::int64_t> optI64(int col) const;
  std::string text(int col) const;
  std::optional<std::string> optText(int col) const;
  bool flag(int col) const;
  // Accepts "YYYY-MM-DD HH:MM:SS" (UTC), with 'T' instead of the blank, a fraction, and
  // a zone "Z", "+00:00", "+0000" or "+00" (PostgreSQL's text output).
  SysTime time(int col) const;
  std::optional<SysTime> optTime(int col) const;
  // A binary column's bytes; any other column gives its text.
  std::string bytes(int col) const;
  std::optional<std::string> optBytes(int col) const;

  // The first conversion failure of this row, if any (used by the layer).
  const std::optional<Error>& conversionError() const { return err_; }

 protected:
  // The engine's raw forms of a non-null column.
  virtual std::int64_t rawInt(int col, bool& ok) const = 0;
  virtual std::string_view rawText(int col) const = 0;
  virtual bool rawFlag(int col, bool& ok) const = 0;
  virtual std::string rawBytes(int col, bool& ok) const = 0;
  void noteError(int col, std::string_view what) const;

 private:
  friend class ShiftedRow;
  mutable std::optional<Error> err_;
};

// The columns of `base` from `first` on, as a row of their own: one scanner reads its
// record wherever a joined row carries it. Conversion failures are noted on `base`.
class ShiftedRow : public Row {
 public:
  ShiftedRow(const Row& base, int first) : base_(base), first_(first) {}
  ShiftedRow(const ShiftedRow&) = delete;
  ~ShiftedRow() override {
    if (conversionError() && !base_.err_) base_.err_ = conversionError();
  }
  int size() const override { return base_.size() - first_; }
  bool isNull(int col) const override { return base_.isNull(first_ + col); }

 protected:
  std::int64_t rawInt(int col, bool& ok) const override { return base_.rawInt(first_ + col, ok); }
  std::string_view rawText(int col) const override { return base_.rawText(first_ + col); }
  bool rawFlag(int col, bool& ok) const override { return base_.rawFlag(first_ + col, ok); }
  std::string rawBytes(int col, bool& ok) const override {
    return base_.rawBytes(first_ + col, ok);
  }

 private:
  const Row& base_;
  const int first_;
};

using RowFn = std::function<Status(const Row&)>;

// What the engine is, and the few SQL spellings that differ between engines.
enum class Engine { Sqlite, Postgres };

class Dialect {
 public:
  explicit Dialect(Engine e) : engine_(e) {}
  Engine engine() const { return engine_; }
  bool isPostgres() const { return engine_ == Engine::Postgres; }
  // Case-insensitive pattern match: "ILIKE" on PostgreSQL, "LIKE" on SQLite (which
  // folds ASCII letters only).
  std::string_view ilike() const { return isPostgres() ? "ILIKE" : "LIKE"; }
  // True for errors of this layer caused by a unique-constraint violation.
  bool isUniqueViolation(const Error& e) const { return e.is(ErrUniqueViolation); }
  // "<column> is one of the ids bound to this placeholder" (an Ids parameter).
  std::string inIds(std::string_view column) const {
    return isPostgres() ? std::string(column) + " = ANY(?)"
                        : std::string(column) + " IN (SELECT value FROM json_each(?))";
  }
  // Appended to a SELECT inside a transaction: locks the rows read until the transaction
  // ends (PostgreSQL "FOR UPDATE OF <table>"). SQLite's write transaction already holds
  // the whole database, so nothing is added there.
  std::string forUpdate(std::string_view table) const {
    return isPostgres() ? " FOR UPDATE OF " + std::string(table) : std::string();
  }
  // Appended to a SELECT that picks rows to claim: locks them and passes over rows another
  // transaction holds (PostgreSQL "FOR UPDATE SKIP LOCKED"). SQLite's single writer takes
  // the claims one at a time, so nothing is added there.
  std::string skipLocked() const {
    return isPostgres() ? " FOR UPDATE SKIP LOCKED" : std::string();
  }

 private:
  Engine engine_;
};

// A connection or a transaction: somewhere statements run.
class Conn {
  template <class>
  friend class Joined;

 public:
  virtual ~Conn() = default;

  // Runs a statement; returns the number of rows it changed (0 for a query).
  Result<std::int64_t> exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // Runs a query and calls onRow for each row in order. An error returned by onRow stops
  // the query and is returned unchanged. Rows delivered before a failure stay delivered.
  Status query(const Context& ctx, std::string_view sql, const Params& params, const RowFn& onRow);
  // Runs a query and calls onRow for its first row only; returns whether a row came.
  Result<bool> queryOne(const Context& ctx, std::string_view sql, const Params& params,
                        const RowFn& onRow);
  // Runs an INSERT ... RETURNING id (both engines) and returns the first column of the
  // first row. No row (e.g. ON CONFLICT DO NOTHING) fails with ErrNotFound.
  Result<std::int64_t> insertId(const Context& ctx, std::string_view sql,
                                const Params& params = {});
  // Runs one or more statements separated by semicolons, without parameters, as written
  // (no placeholder rewriting, no statement cache). For schema scripts.
  virtual Status execScript(const Context& ctx, std::string_view sql) = 0;

  virtual const Dialect& dialect() const = 0;

 protected:
  struct Outcome {
    std::int64_t changed = 0;
  };
  // The engine's one primitive: runs sql, calls onRow (when given) for each row, at
  // most for the first one when firstOnly, and reports the changed-row count.
  virtual Result<Outcome> run(const Context& ctx, std::string_view sql, const Params& params,
                              const RowFn* onRow, bool firstOnly) = 0;
};

// A transaction. Rolled back on destruction unless commit() or rollback() ran. After a
// failed statement on PostgreSQL the transaction is aborted; commit() then fails.
class Tx : public Conn {
 public:
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
  // PostgreSQL's bulk load: runs copySql ("COPY t (cols) FROM STDIN") and sends rows in
  // COPY's text format (tab-separated columns, \N for null, one line per row). Returns the
  // number of rows loaded. SQLite has no such path and fails.
  virtual Result<std::int64_t> copyIn(const Context& ctx, std::string_view copySql,
                                      std::string_view rows);
};

// Appends one column of a COPY text row: the value with backslash, tab, line feed and
// carriage return escaped.
void appendCopyText(std::string& out, std::string_view v);

// A database: a pool of connections; every statement takes one for its duration.
class Db : public Conn {
 public:
  // Opens a transaction on one connection, which it keeps until commit or rollback.
  // SQLite starts it with BEGIN IMMEDIATE (a write transaction) unless the DSN says
  // otherwise (_txlock).
  virtual Result<std::unique_ptr<Tx>> begin(const Context& ctx) = 0;
  // Closes every connection; the Db must not be used afterwards. Idempotent.
  virtual void close() = 0;
  // Whether independent transactions may run on it from several threads at once and
  // proceed in parallel (a PostgreSQL pool; not SQLite, not a joined transaction).
  virtual bool concurrent() const { return false; }
  // How many connections it opens at most.
  virtual int connections() const { return 1; }
};

// Runs fn inside a transaction: commits when fn succeeds, rolls back when it fails and
// returns fn's error unchanged. Errors of begin/commit are returned unwrapped.
Status inTx(const Context& ctx, Db& db, const std::function<Status(Tx&)>& fn);

// A Db whose statements all run on the open transaction `tx`, for code written against a
// Db that must take part in a transaction begun by its caller. Its begin() joins `tx`:
// commit() and rollback() of the joined transaction end nothing, the owner of `tx`
// decides (a failure inside is returned to the owner, who rolls everything back). close()
// does nothing. Valid while `tx` is open; used by the thread that holds `tx`.
std::unique_ptr<Db> joinedDb(Tx& tx);

}  // namespace evenko::storage
