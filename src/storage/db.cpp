/*
 * Holds the parts of the SQL layer that do not depend on the engine. The public statement calls
 * all funnel into the engine's virtual run() and differ only in the row callback they pass and in
 * what they make of the outcome. Row readers turn raw column forms into C++ values and note a
 * failed conversion on the row instead of returning it. Joined transactions forward their
 * statements to an outer one and leave its ending to the owner.
 */
#include "storage/db.hpp"

#include <charconv>

#include "storage/db_time.hpp"

namespace evenko::storage {

// PostgreSQL keeps microseconds; cutting now there keeps a written record equal to what
// is read back on both engines.
Value nowValue() {
  SysTime t = nowUtc();
  // Integer division drops the last three digits: 123456789 ns becomes 123456000.
  return Value(SysTime(t.unixSeconds(), t.nanos() / 1000 * 1000));
}

void Row::noteError(int col, std::string_view what) const {
  // Only the first failure is kept, so the error names the column that went wrong first. err_ is
  // mutable because the readers are const.
  if (!err_) err_ = Error::msg(fmt::format("scan: column {}: {}", col, what));
}

std::int64_t Row::i64(int col) const {
  if (isNull(col)) return 0;
  bool ok = true;
  std::int64_t v = rawInt(col, ok);
  if (!ok) noteError(col, fmt::format("not an integer: \"{}\"", rawText(col)));
  return ok ? v : 0;
}

std::optional<std::int64_t> Row::optI64(int col) const {
  if (isNull(col)) return std::nullopt;
  // A value that is present but malformed gives 0 with the error noted, not nullopt.
  return i64(col);
}

std::string Row::text(int col) const {
  if (isNull(col)) return {};
  return std::string(rawText(col));
}

std::optional<std::string> Row::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return std::string(rawText(col));
}

bool Row::flag(int col) const {
  if (isNull(col)) return false;
  bool ok = true;
  bool v = rawFlag(col, ok);
  if (!ok) noteError(col, fmt::format("not a flag: \"{}\"", rawText(col)));
  return ok && v;
}

SysTime Row::time(int col) const {
  if (isNull(col)) return zeroTime();
  auto t = parseDbTime(rawText(col));
  if (!t) {
    noteError(col, t.error().text());
    return zeroTime();
  }
  return *t;
}

std::optional<SysTime> Row::optTime(int col) const {
  if (isNull(col)) return std::nullopt;
  return time(col);
}

std::string Row::bytes(int col) const {
  if (isNull(col)) return {};
  bool ok = true;
  std::string v = rawBytes(col, ok);
  if (!ok) noteError(col, "malformed bytes");
  return v;
}

std::optional<std::string> Row::optBytes(int col) const {
  if (isNull(col)) return std::nullopt;
  return bytes(col);
}

Result<std::int64_t> Conn::exec(const Context& ctx, std::string_view sql, const Params& params) {
  auto r = run(ctx, sql, params, nullptr, false);
  if (!r) return fail(r.error());
  return r->changed;
}

Status Conn::query(const Context& ctx, std::string_view sql, const Params& params,
                   const RowFn& onRow) {
  auto r = run(ctx, sql, params, &onRow, false);
  if (!r) return fail(r.error());
  return {};
}

Result<bool> Conn::queryOne(const Context& ctx, std::string_view sql, const Params& params,
                            const RowFn& onRow) {
  bool got = false;
  // Wraps the caller's callback to record that a row came, since run() reports only the
  // changed-row count.
  RowFn first = [&](const Row& row) -> Status {
    got = true;
    return onRow(row);
  };
  auto r = run(ctx, sql, params, &first, true);
  if (!r) return fail(r.error());
  return got;
}

Result<std::int64_t> Conn::insertId(const Context& ctx, std::string_view sql,
                                    const Params& params) {
  std::int64_t id = 0;
  auto got = queryOne(ctx, sql, params, [&](const Row& row) -> Status {
    id = row.i64(0);
    return {};
  });
  if (!got) return fail(got.error());
  // Without this check an insert that returned no row would pass for one with id 0.
  if (!*got) return fail(withDetail(ErrNotFound, "insert returned no id"));
  return id;
}

Status inTx(const Context& ctx, Db& db, const std::function<Status(Tx&)>& fn) {
  auto tx = db.begin(ctx);
  if (!tx) return fail(tx.error());
  // The result of the rollback is dropped so that the caller sees the error of fn that caused it.
  if (auto st = fn(**tx); !st) {
    (void)(*tx)->rollback();
    return st;
  }
  return (*tx)->commit();
}

// A Db or Tx whose statements all run on the transaction it joins.
template <class Base>
class Joined : public Base {
 public:
  explicit Joined(Tx& outer) : outer_(outer) {}
  Status execScript(const Context& ctx, std::string_view sql) override {
    return outer_.execScript(ctx, sql);
  }
  const Dialect& dialect() const override { return outer_.dialect(); }

 protected:
  Result<Conn::Outcome> run(const Context& ctx, std::string_view sql, const Params& params,
                            const RowFn* onRow, bool firstOnly) override {
    // Joined is a friend of Conn, which lets it call the protected run() on another object; the
    // virtual call still reaches the outer transaction's engine.
    return static_cast<Conn&>(outer_).run(ctx, sql, params, onRow, firstOnly);
  }

  Tx& outer_;
};

namespace {

// Ends nothing: the owner of the outer transaction commits or rolls back.
class JoinedTx : public Joined<Tx> {
 public:
  using Joined::Joined;
  // Reports success so that inTx() works unchanged on a joined Db. Statements that ran before a
  // nested failure stay in the outer transaction until its owner rolls back.
  Status commit() override { return {}; }
  Status rollback() override { return {}; }
  // Forwarded explicitly, because the default Tx::copyIn would fail even when the outer
  // transaction supports bulk loading.
  Result<std::int64_t> copyIn(const Context& ctx, std::string_view copySql,
                              std::string_view rows) override {
    return outer_.copyIn(ctx, copySql, rows);
  }
};

class JoinedDb : public Joined<Db> {
 public:
  using Joined::Joined;
  // Each call wraps the same outer transaction and takes no further connection, so nested begins
  // cannot wait on the pool.
  Result<std::unique_ptr<Tx>> begin(const Context&) override {
    return std::unique_ptr<Tx>(std::make_unique<JoinedTx>(outer_));
  }
  void close() override {}
};

}  // namespace

std::unique_ptr<Db> joinedDb(Tx& tx) { return std::make_unique<JoinedDb>(tx); }

Result<std::int64_t> Tx::copyIn(const Context&, std::string_view, std::string_view) {
  (void)this;
  return failMsg("copy: not supported by this engine");
}

// Copies unescaped stretches whole, with run marking the start of the stretch not yet written. For
// a, tab, b it appends "a", then backslash and t, then "b" after the loop. Since backslashes are
// doubled, a value that reads \N arrives as that text and not as COPY's null mark.
void appendCopyText(std::string& out, std::string_view v) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const char* esc = c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
    if (!esc) continue;
    out.append(v.data() + run, i - run);
    out += esc;
    run = i + 1;
  }
  out.append(v.data() + run, v.size() - run);
}

}  // namespace evenko::storage
