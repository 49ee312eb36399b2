#include "storage/pg_pool.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <unordered_map>

#include "core/strings.hpp"
#include "log/log.hpp"
#include "storage/conn_pool.hpp"
#include "telemetry/telemetry.hpp"

namespace evenko::storage {
namespace {

constexpr int kDefaultMaxConns = 20;
constexpr size_t kStmtCacheSize = 256;
constexpr auto kCancelGrace = std::chrono::seconds(5);  // wait for the server after PQcancel
constexpr const char* kSessionOptions = "-c TimeZone=UTC -c DateStyle=ISO -c bytea_output=hex";

// Type OIDs of the parameter kinds (pg_type.dat).
constexpr Oid kInt8 = 20, kBool = 16, kText = 25, kBytea = 17, kTimestamptz = 1184,
              kInt8Array = 1016;

// ---- handles ------------------------------------------------------------------------

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
struct CancelFreer {
  void operator()(PGcancel* c) const { PQfreeCancel(c); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnCloser>;
using ResultHandle = std::unique_ptr<PGresult, ResultClearer>;
using CancelHandle = std::unique_ptr<PGcancel, CancelFreer>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string trimmed(std::string_view s) { return std::string(str::trimSpace(s)); }

// ---- connection settings ------------------------------------------------------------

using ConnSpec = PgConnParams;

}  // namespace

Result<PgConnParams> ParsePgDsn(std::string_view dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(dsn).c_str(), &err);
  if (!opts) {
    std::string msg = err ? trimmed(err) : "out of memory";
    PQfreemem(err);
    return failMsg(msg);
  }
  ConnSpec spec;
  std::string options;
  for (auto* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    std::string_view key = o->keyword;
    if (key == "connect_timeout") continue;
    if (key == "options") {
      options = o->val;
      continue;
    }
    spec.keys.emplace_back(key);
    spec.values.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  spec.keys.emplace_back("connect_timeout");
  spec.values.emplace_back("5");
  spec.keys.emplace_back("options");
  spec.values.push_back(options.empty() ? kSessionOptions : options + " " + kSessionOptions);
  return spec;
}

namespace {

// ---- rows and errors ----------------------------------------------------------------

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class PgRow : public Row {
 public:
  PgRow(const PGresult* r, int row) : r_(r), row_(row) {}
  int size() const override { return PQnfields(r_); }
  bool isNull(int col) const override { return PQgetisnull(r_, row_, col) != 0; }

 protected:
  std::int64_t rawInt(int col, bool& ok) const override {
    std::string_view t = rawText(col);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    ok = ec == std::errc() && p == t.data() + t.size();
    return v;
  }
  std::string_view rawText(int col) const override {
    return {PQgetvalue(r_, row_, col), static_cast<size_t>(PQgetlength(r_, row_, col))};
  }
  bool rawFlag(int col, bool& ok) const override {
    std::string_view t = rawText(col);
    if (t == "t" || t == "true") return true;
    ok = t == "f" || t == "false";
    return false;
  }
  // bytea in hex output: "\x" and two hex digits per byte. Any other column gives its
  // text, as SQLite does.
  std::string rawBytes(int col, bool& ok) const override {
    std::string_view t = rawText(col);
    if (PQftype(r_, col) != kBytea) return std::string(t);
    if (!t.starts_with("\\x") || t.size() % 2 != 0) {
      ok = false;
      return {};
    }
    std::string out;
    out.reserve(t.size() / 2 - 1);
    for (size_t i = 2; i < t.size(); i += 2) {
      int hi = hexValue(t[i]), lo = hexValue(t[i + 1]);
      if (hi < 0 || lo < 0) {
        ok = false;
        return {};
      }
      out += static_cast<char>(hi * 16 + lo);
    }
    return out;
  }

 private:
  const PGresult* r_;
  int row_;
};

// SQLSTATE read_only_sql_transaction.
constexpr std::string_view kReadOnlyTransaction = "25006";

Error resultError(const PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  Error e = Error::msg(primary ? primary : trimmed(PQresultErrorMessage(r)));
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const std::string_view code = state ? state : "";
  if (code == "23505") e.absorbKinds(Error::of(ErrUniqueViolation));
  // Connection exceptions, and a server shutting down or not yet accepting connections.
  if (code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03") {
    e.absorbKinds(Error::of(ErrDatabaseUnavailable));
  }
  // A write refused by a server that is (now) read-only: the primary this connection was
  // opened to has become a standby. The connection is of no more use (see queryError);
  // the next one finds the new primary (target_session_attrs=read-write).
  if (code == kReadOnlyTransaction) e.absorbKinds(Error::of(ErrDatabaseUnavailable));
  return e;
}

bool refusedAsReadOnly(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return state && std::string_view(state) == kReadOnlyTransaction;
}

bool failed(const PGresult* r) {
  auto s = PQresultStatus(r);
  return s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE || s == PGRES_NONFATAL_ERROR;
}

// ---- parameters ---------------------------------------------------------------------

// Parameter texts and their type OIDs in libpq's array form.
struct Bound {
  std::vector<Oid> types;
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::string signature;  // part of the prepared-statement key
};

Oid typeOf(Value::Type t) {
  switch (t) {
    case Value::Type::Int:
      return kInt8;
    case Value::Type::Bool:
      return kBool;
    case Value::Type::Text:
      return kText;
    case Value::Type::Bytes:
      return kBytea;
    case Value::Type::Time:
      return kTimestamptz;
    case Value::Type::Ids:
      return kInt8Array;
    case Value::Type::Null:
      break;
  }
  return 0;  // let the server infer
}

std::string textOf(const Value& v) {
  switch (v.type()) {
    case Value::Type::Int:
      return std::to_string(v.asInt());
    case Value::Type::Bool:
      return v.asBool() ? "true" : "false";
    case Value::Type::Text:
      return v.asText();
    case Value::Type::Bytes:
      return v.asBytes();
    case Value::Type::Time:
      return formatRFC3339(v.asTime());
    case Value::Type::Ids: {
      std::string s = "{";
      for (auto id : v.asIds()) s += (s.size() > 1 ? "," : "") + std::to_string(id);
      return s + "}";
    }
    case Value::Type::Null:
      break;
  }
  return {};
}

Bound bindParams(const Params& params) {
  Bound b;
  size_t n = params.size();
  b.types.resize(n);
  b.texts.resize(n);
  b.values.resize(n);
  b.lengths.resize(n);
  b.formats.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const Value& v = params[i];
    b.types[i] = typeOf(v.type());
    b.signature += std::to_string(b.types[i]) + ",";
    b.formats[i] = v.type() == Value::Type::Bytes ? 1 : 0;
    if (v.isNull()) continue;
    b.texts[i] = textOf(v);
  }
  for (size_t i = 0; i < n; ++i) {
    if (params[i].isNull()) continue;
    b.values[i] = b.texts[i].data();
    b.lengths[i] = static_cast<int>(b.texts[i].size());
  }
  return b;
}

// ---- one connection -----------------------------------------------------------------

using Results = std::vector<ResultHandle>;

class PgConn {
 public:
  static Result<std::unique_ptr<PgConn>> open(const ConnSpec& spec) {
    std::vector<const char*> keys, values;
    for (size_t i = 0; i < spec.keys.size(); ++i) {
      keys.push_back(spec.keys[i].c_str());
      values.push_back(spec.values[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    ConnHandle c(PQconnectdbParams(keys.data(), values.data(), 0));
    if (!c) return failMsg("out of memory");
    if (PQstatus(c.get()) != CONNECTION_OK) {
      return fail(Error::msg(trimmed(PQerrorMessage(c.get())))
                      .absorbKinds(Error::of(ErrDatabaseUnavailable)));
    }
    // Server notices ("relation ... already exists, skipping") are not errors; libpq
    // would print them to standard error.
    PQsetNoticeProcessor(
        c.get(), [](void*, const char*) {}, nullptr);
    CancelHandle cancel(PQgetCancel(c.get()));
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!cancel || wake < 0) {
      if (wake >= 0) ::close(wake);
      return failMsg("prepare connection cancel");
    }
    return std::unique_ptr<PgConn>(new PgConn(std::move(c), std::move(cancel), wake));
  }

  // Runs one statement (with `?` already numbered).
  Result<std::int64_t> run(const Context& ctx, const std::string& sql, const Params& params,
                           const RowFn* onRow, bool firstOnly) {
    Bound b = bindParams(params);
    auto name = prepared(ctx, sql, b);
    if (!name) return fail(name.error());
    int n = static_cast<int>(params.size());
    if (!PQsendQueryPrepared(conn_.get(), name->c_str(), n, b.values.data(), b.lengths.data(),
                             b.formats.data(), 0)) {
      return fail(connError());
    }
    if (onRow) return eachRow(ctx, *onRow, firstOnly);
    auto results = await(ctx);
    if (!results) return fail(results.error());
    for (auto& r : *results) {
      if (failed(r.get())) return fail(queryError(ctx, r.get()));
    }
    if (results->empty()) return failMsg("no result from server");
    return changedRows(results->back().get());
  }

  // Hands the rows of the query just sent to onRow one at a time, as the server sends
  // them: a long answer is never held whole, and the rows are used while later ones are
  // still being read. After the first row (firstOnly) or a failed row the rest of the
  // answer is read and dropped, so the connection stays in step.
  Result<std::int64_t> eachRow(const Context& ctx, const RowFn& onRow, bool firstOnly) {
    const bool single = PQsetSingleRowMode(conn_.get()) == 1;
    std::optional<Error> err;
    bool stopped = false;
    std::int64_t changed = 0;
    bool ended = false;
    auto st = awaitEach(ctx, [&](const PGresult* r) {
      if (failed(r)) {
        if (!err) err = queryError(ctx, r);
        return;
      }
      const int rows = PQntuples(r);
      for (int i = 0; i < rows && !stopped; ++i) {
        PgRow row(r, i);
        if (auto done = onRow(row); !done) {
          err = done.error();
          stopped = true;
        } else if (auto& e = row.conversionError()) {
          err = *e;
          stopped = true;
        } else if (firstOnly) {
          stopped = true;
        }
      }
      if (!single || PQresultStatus(r) != PGRES_SINGLE_TUPLE) {
        ended = true;
        changed = changedRows(r);
      }
    });
    if (!st) return fail(st.error());
    if (err) return fail(*err);
    if (!ended) return failMsg("no result from server");
    return changed;
  }

  // COPY ... FROM STDIN with rows in COPY's text format, sent in pieces. A cancelled
  // context ends the copy with an error, which the server answers by failing it.
  Result<std::int64_t> copyIn(const Context& ctx, std::string_view copySql,
                              std::string_view rows) {
    if (auto e = ctx.err()) return fail(*e);
    if (!PQsendQuery(conn_.get(), std::string(copySql).c_str())) return fail(connError());
    // The server first answers that it is ready for the data (or with an error).
    if (auto st = awaitReady(ctx); !st) return fail(st.error());
    PGresult* ready = PQgetResult(conn_.get());
    const bool copying = ready && PQresultStatus(ready) == PGRES_COPY_IN;
    if (!copying) {
      Results failedStart;
      if (ready) failedStart.emplace_back(ready);
      while (PGresult* r = PQgetResult(conn_.get())) failedStart.emplace_back(r);
      for (auto& r : failedStart) {
        if (failed(r.get())) return fail(queryError(ctx, r.get()));
      }
      return failMsg("copy: the server did not start the copy");
    }
    PQclear(ready);
    constexpr std::size_t kPiece = 1 << 20;
    const char* stop = nullptr;
    for (std::size_t at = 0; at < rows.size(); at += kPiece) {
      if (ctx.err()) {
        stop = "cancelled";
        break;
      }
      const int n = static_cast<int>(std::min(kPiece, rows.size() - at));
      if (PQputCopyData(conn_.get(), rows.data() + at, n) != 1) return fail(connError());
    }
    if (PQputCopyEnd(conn_.get(), stop) != 1) return fail(connError());
    auto results = await(ctx);
    if (!results) return fail(results.error());
    for (auto& r : *results) {
      if (failed(r.get())) return fail(queryError(ctx, r.get()));
    }
    if (results->empty()) return failMsg("no result from server");
    return changedRows(results->back().get());
  }

  // Runs statements separated by semicolons through the simple protocol; returns the
  // command tag of the last one.
  Result<std::string> script(const Context& ctx, std::string_view sql) {
    if (auto e = ctx.err()) return fail(*e);
    if (!PQsendQuery(conn_.get(), std::string(sql).c_str())) return fail(connError());
    auto results = await(ctx);
    if (!results) return fail(results.error());
    for (auto& r : *results) {
      if (failed(r.get())) return fail(queryError(ctx, r.get()));
    }
    return results->empty() ? std::string() : std::string(PQcmdStatus(results->back().get()));
  }

  // Healthy and outside any transaction: fit to go back to the pool.
  bool reusable() const {
    return !broken_ && PQstatus(conn_.get()) == CONNECTION_OK &&
           PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
  }
  bool healthy() const { return !broken_ && PQstatus(conn_.get()) == CONNECTION_OK; }

  // Whether an idle connection is still connected. A server that shut down or restarted
  // while the connection sat in the pool has sent its goodbye and closed the socket:
  // anything readable on an idle connection is read, and a closed one is reported.
  bool alive() {
    if (!healthy()) return false;
    // The goodbye message and the end of the stream may take two reads.
    for (int reads = 0; reads < 4; ++reads) {
      pollfd fd = {PQsocket(conn_.get()), POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0) return true;
      if (!PQconsumeInput(conn_.get()) || PQstatus(conn_.get()) != CONNECTION_OK) return false;
    }
    return false;  // still talking while idle: not a connection to hand out
  }

 private:
  PgConn(ConnHandle c, CancelHandle cancel, int wake)
      : conn_(std::move(c)), cancel_(std::move(cancel)), wake_(wake) {}

  // The name of the prepared statement for sql with these parameter types, preparing it
  // on first use.
  Result<std::string> prepared(const Context& ctx, const std::string& sql, const Bound& b) {
    std::string key = sql + '\0' + b.signature;
    if (auto it = stmts_.find(key); it != stmts_.end()) return it->second;
    if (stmts_.size() >= kStmtCacheSize) {
      if (auto st = script(ctx, "DEALLOCATE ALL"); !st) return fail(st.error());
      stmts_.clear();
    }
    std::string name = "evenko_" + std::to_string(++stmtSeq_);
    if (auto e = ctx.err()) return fail(*e);
    int n = static_cast<int>(b.types.size());
    if (!PQsendPrepare(conn_.get(), name.c_str(), sql.c_str(), n, b.types.data())) {
      return fail(connError());
    }
    auto results = await(ctx);
    if (!results) return fail(results.error());
    for (auto& r : *results) {
      if (failed(r.get())) return fail(queryError(ctx, r.get()));
    }
    stmts_.emplace(std::move(key), name);
    return name;
  }

  // Collects the results of the query in flight. A cancelled context or a passed
  // deadline sends a cancel request and waits for the server to give up the query.
  Result<Results> await(const Context& ctx) {
    Results out;
    auto st = awaitEach(ctx, [&](PGresult* r) { out.emplace_back(r); }, true);
    if (!st) return fail(st.error());
    return out;
  }

  // Hands each result of the query in flight to use as it arrives (and frees it after,
  // unless keep), until the last.
  template <class Use>
  Status awaitEach(const Context& ctx, Use&& use, bool keep = false) {
    drainWake();
    auto reg = ctx.on_cancel([fd = wake_.get()] {
      std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    std::optional<Clock::time_point> giveUp;
    auto cancel = [&] {
      if (giveUp) return;
      char buf[256];
      PQcancel(cancel_.get(), buf, sizeof buf);
      giveUp = Clock::now() + kCancelGrace;
    };
    for (;;) {
      while (!PQisBusy(conn_.get())) {
        PGresult* r = PQgetResult(conn_.get());
        if (!r) return {};
        if (keep) {
          use(r);
        } else {
          ResultHandle owned(r);
          use(owned.get());
        }
      }
      int timeout = -1;
      auto limit = giveUp ? giveUp : ctx.deadline();
      if (limit) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      pollfd fds[2] = {{PQsocket(conn_.get()), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int rc = ::poll(fds, 2, timeout);
      if (rc < 0 && errno != EINTR) return fail(Error::msg("poll postgres socket"));
      if (fds[1].revents & POLLIN) {
        drainWake();
        cancel();
      }
      if (rc == 0) {
        if (giveUp) {
          broken_ = true;  // the server ignored the cancel; never reuse this connection
          return fail(ctx.err().value_or(Error::msg("query cancel timed out")));
        }
        cancel();  // deadline reached
      }
      if (!PQconsumeInput(conn_.get())) return fail(connError());
    }
  }

  // Waits until a result can be read without blocking (the start of a copy).
  Status awaitReady(const Context& ctx) {
    while (PQisBusy(conn_.get())) {
      int timeout = -1;
      if (auto limit = ctx.deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      pollfd fd = {PQsocket(conn_.get()), POLLIN, 0};
      int rc = ::poll(&fd, 1, timeout);
      if (rc < 0 && errno != EINTR) return fail(Error::msg("poll postgres socket"));
      if (rc == 0) {
        broken_ = true;  // mid-protocol: never reuse this connection
        return fail(ctx.err().value_or(Error::msg("copy start timed out")));
      }
      if (!PQconsumeInput(conn_.get())) return fail(connError());
    }
    return {};
  }

  void drainWake() {
    std::uint64_t v;
    while (::read(wake_.get(), &v, sizeof v) > 0) {
    }
  }

  // A connection whose server refused a write as read-only is closed instead of going
  // back to the pool: after a failover it still points at the demoted server.
  Error queryError(const Context& ctx, const PGresult* r) {
    if (refusedAsReadOnly(r)) broken_ = true;
    if (auto e = ctx.err()) return *e;
    return resultError(r);
  }
  Error connError() {
    broken_ = PQstatus(conn_.get()) != CONNECTION_OK;
    Error e = Error::msg(trimmed(PQerrorMessage(conn_.get())));
    if (broken_) e.absorbKinds(Error::of(ErrDatabaseUnavailable));
    return e;
  }

  static std::int64_t changedRows(const PGresult* r) {
    auto* res = const_cast<PGresult*>(r);
    if (std::string_view(PQcmdStatus(res)).starts_with("SELECT")) return 0;
    std::string_view t = PQcmdTuples(res);
    std::int64_t n = 0;
    std::from_chars(t.data(), t.data() + t.size(), n);
    return n;
  }

  // Constant after construction.
  ConnHandle conn_;
  CancelHandle cancel_;  // PQcancel is safe from any thread
  Fd wake_;              // written by a cancelling thread to wake the poll
  // Used by the one thread that holds the connection.
  std::unordered_map<std::string, std::string> stmts_;
  std::uint64_t stmtSeq_ = 0;
  bool broken_ = false;
};

using Pool = ConnPool<PgConn>;

// ---- tracing ------------------------------------------------------------------------

// The span around one statement.
class QuerySpan {
 public:
  static const telemetry::Tracer& tracer() {
    static const telemetry::Tracer t("libpq");
    return t;
  }

  // Attributes are built only for a span that is recorded.
  QuerySpan(const Context& ctx, std::string_view sql)
      : span_(telemetry::enabled()
                  ? tracer().start(ctx, "query",
                                   {{"sql", boost::json::value(sql)}, {"db.system", "postgresql"}},
                                   telemetry::SpanKind::Client)
                  : telemetry::Span(ctx)) {}
  template <class T>
  T done(T r) {
    if (!r) {
      span_.recordError(r.error());
      span_.setErrorStatus("query failed");
    }
    span_.end();
    return r;
  }

 private:
  telemetry::Span span_;
};

// ---- Db and Tx ----------------------------------------------------------------------

const Dialect kPgDialect(Engine::Postgres);

// Runs a statement on a leased connection with the tracer around it.
Result<std::int64_t> traced(const Context& ctx, PgConn& c, std::string_view sql,
                            const Params& params, const RowFn* onRow, bool firstOnly) {
  std::string numbered = numberPlaceholders(sql);
  QuerySpan span(ctx, numbered);
  return span.done(c.run(ctx, numbered, params, onRow, firstOnly));
}

Result<std::string> tracedScript(const Context& ctx, PgConn& c, std::string_view sql) {
  QuerySpan span(ctx, sql);
  return span.done(c.script(ctx, sql));
}

class PgTx : public Tx {
 public:
  explicit PgTx(Pool::Lease lease) : lease_(std::move(lease)) {}
  ~PgTx() override { (void)rollback(); }

  Status execScript(const Context& ctx, std::string_view sql) override {
    if (!lease_) return failMsg("sql: transaction has already been committed or rolled back");
    auto r = tracedScript(ctx, *lease_, sql);
    if (!r) return fail(r.error());
    return {};
  }
  const Dialect& dialect() const override { return kPgDialect; }

  Status commit() override {
    auto tag = finish("COMMIT");
    if (!tag) return fail(tag.error());
    if (*tag != "COMMIT") return failMsg("commit unexpectedly resulted in rollback");
    return {};
  }
  Status rollback() override {
    auto tag = finish("ROLLBACK");
    if (!tag) return fail(tag.error());
    return {};
  }
  Result<std::int64_t> copyIn(const Context& ctx, std::string_view copySql,
                              std::string_view rows) override {
    if (!lease_) return failMsg("sql: transaction has already been committed or rolled back");
    QuerySpan span(ctx, copySql);
    return span.done(lease_->copyIn(ctx, copySql, rows));
  }

 protected:
  Result<Outcome> run(const Context& ctx, std::string_view sql, const Params& params,
                      const RowFn* onRow, bool firstOnly) override {
    if (!lease_) return failMsg("sql: transaction has already been committed or rolled back");
    auto n = traced(ctx, *lease_, sql, params, onRow, firstOnly);
    if (!n) return fail(n.error());
    return Outcome{*n};
  }

 private:
  // Ends the transaction and hands back the connection (closed when unfit for reuse).
  Result<std::string> finish(std::string_view sql) {
    if (!lease_) return std::string();
    Pool::Lease lease = std::move(lease_);
    auto tag = tracedScript(Context::background(), *lease, sql);
    if (!lease->reusable()) lease.discard();
    return tag;
  }

  Pool::Lease lease_;
};

class PgPool : public Db {
 public:
  explicit PgPool(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  ~PgPool() override { close(); }

  Status execScript(const Context& ctx, std::string_view sql) override {
    auto lease = pool_->acquire(ctx);
    if (!lease) return fail(lease.error());
    auto r = tracedScript(ctx, **lease, sql);
    release(*lease);
    if (!r) return fail(r.error());
    return {};
  }
  const Dialect& dialect() const override { return kPgDialect; }

  Result<std::unique_ptr<Tx>> begin(const Context& ctx) override {
    auto lease = pool_->acquire(ctx);
    if (!lease) return fail(lease.error());
    if (auto r = tracedScript(ctx, **lease, "BEGIN"); !r) {
      release(*lease);
      return fail(r.error());
    }
    return std::make_unique<PgTx>(std::move(*lease));
  }
  void close() override { pool_->close(); }
  bool concurrent() const override { return true; }
  int connections() const override { return pool_->maxConnections(); }

 protected:
  Result<Outcome> run(const Context& ctx, std::string_view sql, const Params& params,
                      const RowFn* onRow, bool firstOnly) override {
    auto lease = pool_->acquire(ctx);
    if (!lease) return fail(lease.error());
    auto n = traced(ctx, **lease, sql, params, onRow, firstOnly);
    release(*lease);
    if (!n) return fail(n.error());
    return Outcome{*n};
  }

 private:
  // A connection left inside a transaction (a "BEGIN" run outside begin()) or broken is
  // closed rather than handed to the next caller.
  static void release(Pool::Lease& lease) {
    if (!lease->reusable()) lease.discard();
  }

  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::string numberPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  size_t i = 0;
  auto copyUntil = [&](std::string_view end) {
    size_t j = sql.find(end, i);
    j = j == std::string_view::npos ? sql.size() : j + end.size();
    out.append(sql.substr(i, j - i));
    i = j;
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // '' inside a literal closes and reopens it, which copies the same text.
      bool escapes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e');
      out += c;
      ++i;
      while (i < sql.size() && sql[i] != c) {
        if (escapes && sql[i] == '\\' && i + 1 < sql.size()) out += sql[i++];
        out += sql[i++];
      }
      if (i < sql.size()) out += sql[i++];
    } else if (sql.substr(i).starts_with("--")) {
      copyUntil("\n");
    } else if (sql.substr(i).starts_with("/*")) {
      copyUntil("*/");
    } else if (c == '$' && (i == 0 || !std::isalnum(static_cast<unsigned char>(sql[i - 1])))) {
      // A dollar-quoted string: $tag$ ... $tag$.
      size_t j = i + 1;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_'))
        ++j;
      if (j < sql.size() && sql[j] == '$' &&
          !std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
        std::string tag(sql.substr(i, j + 1 - i));
        out += tag;
        i = j + 1;
        copyUntil(tag);
      } else {
        out += c;
        ++i;
      }
    } else if (c == '?') {
      out += '$' + std::to_string(++n);
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

Result<std::unique_ptr<Db>> NewPool(const Context&, std::string_view dsn, int maxConns) {
  auto spec = ParsePgDsn(dsn);
  if (!spec) return fail(wrap(spec.error(), "parse postgres dsn"));
  int max = maxConns <= 0 ? kDefaultMaxConns : maxConns;
  // The log tells when the database stops answering and when it is back, once each, not
  // once per request that finds it down.
  auto down = std::make_shared<std::atomic<bool>>(false);
  auto pool = std::make_shared<Pool>(max, [s = *spec, down] {
    auto c = PgConn::open(s);
    if (!c && c.error().is(ErrDatabaseUnavailable) && !down->exchange(true)) {
      log::error(Context::background(), "database unavailable", {{"error", c.error().text()}});
    } else if (c && down->exchange(false)) {
      log::info(Context::background(), "database reachable again");
    }
    return c;
  });
  if (!pool) return failMsg("connect to postgres: out of memory");
  return std::unique_ptr<Db>(new PgPool(std::move(pool)));
}

Result<std::unique_ptr<Db>> PostgresConnect(const Context& ctx, std::string_view dsn,
                                            int maxConns) {
  auto db = NewPool(ctx, dsn, maxConns);
  if (!db) return fail(wrap(db.error(), "connect postgres"));
  return db;
}

}  // namespace evenko::storage
