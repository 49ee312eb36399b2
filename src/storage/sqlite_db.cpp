#include "storage/sqlite_db.hpp"

#include <sqlite3.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <list>
#include <thread>
#include <unordered_map>

#include "core/strings.hpp"
#include "storage/conn_pool.hpp"
#include "storage/db_time.hpp"

namespace evenko::storage {
namespace {

// A file database: one connection writes (every statement that is not a query, and every
// transaction), three read. With a single writer no write ever waits in SQLite's busy
// handler, and the writer's page cache stays valid across its own commits.
constexpr int kFileReaders = 3;
// The write-ahead log is checkpointed by a background thread once it holds this many
// frames, instead of by whichever commit crosses the mark.
constexpr int kCheckpointFrames = 1000;
// When the background thread falls this far behind (a busy machine), the writer copies
// the log back itself after its commit, as SQLite would, so the log stays bounded.
constexpr int kInlineCheckpointFrames = 3000;
constexpr int kRestartWaitMs = 20;
constexpr int kDefaultBusyMs = 5000;
constexpr int kProgressSteps = 1000;  // VM steps between context checks
constexpr size_t kStmtCacheSize = 256;

// ---- DSN --------------------------------------------------------------------------

struct SqliteOptions {
  std::string target;  // what sqlite3_open_v2 gets
  bool memory = false;
  std::vector<std::string> pragmas;
  int busyMs = kDefaultBusyMs;
  std::string beginSql = "BEGIN IMMEDIATE";
};

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc() && p == s.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    } else if (s[i] == '+') {
      out += ' ';
      continue;
    }
    out += s[i];
  }
  return out;
}

// Pragma names and values come from the operator's configuration; still, only plain
// words reach the SQL text.
bool plainPragmaText(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '(' ||
           c == ')' || c == '=' || c == ',' || c == '.' || c == ' ';
  });
}

const std::unordered_map<std::string_view, std::string_view>& pragmaOptions() {
  static const std::unordered_map<std::string_view, std::string_view> m = {
      {"_journal_mode", "journal_mode"},
      {"_journal", "journal_mode"},
      {"_foreign_keys", "foreign_keys"},
      {"_fk", "foreign_keys"},
      {"_synchronous", "synchronous"},
      {"_sync", "synchronous"},
      {"_auto_vacuum", "auto_vacuum"},
      {"_vacuum", "auto_vacuum"},
      {"_cache_size", "cache_size"},
      {"_case_sensitive_like", "case_sensitive_like"},
      {"_cslike", "case_sensitive_like"},
      {"_defer_foreign_keys", "defer_foreign_keys"},
      {"_defer_fk", "defer_foreign_keys"},
      {"_ignore_check_constraints", "ignore_check_constraints"},
      {"_locking_mode", "locking_mode"},
      {"_locking", "locking_mode"},
      {"_recursive_triggers", "recursive_triggers"},
      {"_rt", "recursive_triggers"},
      {"_secure_delete", "secure_delete"},
      {"_query_only", "query_only"},
  };
  return m;
}

Result<int> parseMillis(std::string_view v) {
  int ms = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (ec != std::errc() || p != v.data() + v.size() || ms < 0) {
    return failMsg(fmt::format("invalid busy timeout \"{}\"", v));
  }
  return ms;
}

// Applies one "_key=value" option of ours.
Status applyOption(SqliteOptions& o, std::string_view key, const std::string& value) {
  auto bad = [&] { return failMsg(fmt::format("invalid sqlite dsn option {}={}", key, value)); };
  if (key == "_busy_timeout" || key == "_timeout") {
    auto ms = parseMillis(value);
    if (!ms) return fail(ms.error());
    o.busyMs = *ms;
  } else if (key == "_txlock") {
    if (value == "deferred" || value == "immediate" || value == "exclusive") {
      o.beginSql = "BEGIN " + str::toUpper(value);
    } else {
      return bad();
    }
  } else if (key == "_pragma") {
    if (!plainPragmaText(value)) return bad();
    // busy_timeout would replace our own busy handler, which also watches the context.
    std::string_view name = std::string_view(value).substr(0, value.find_first_of("(="));
    if (name == "busy_timeout") {
      auto open = value.find_first_of("(=");
      std::string arg = value.substr(open + 1);
      if (!arg.empty() && arg.back() == ')') arg.pop_back();
      auto ms = parseMillis(arg);
      if (!ms) return fail(ms.error());
      o.busyMs = *ms;
    } else {
      o.pragmas.push_back("PRAGMA " + value);
    }
  } else if (auto it = pragmaOptions().find(key); it != pragmaOptions().end()) {
    if (!plainPragmaText(value)) return bad();
    o.pragmas.push_back(fmt::format("PRAGMA {} = {}", it->second, value));
  }
  return {};
}

Result<SqliteOptions> parseDsn(std::string_view dsn) {
  SqliteOptions o;
  bool uri = dsn.starts_with("file:");
  auto q = dsn.find('?');
  std::string_view name = dsn.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : dsn.substr(q + 1);
  o.target = std::string(uri ? dsn : name);
  o.memory = name.empty() || name == ":memory:" || name == "file::memory:" ||
             query.find("mode=memory") != std::string_view::npos;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    auto eq = item.find('=');
    std::string key = percentDecode(item.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percentDecode(item.substr(eq + 1));
    if (!key.starts_with("_")) continue;  // SQLite's own URI parameter
    if (auto st = applyOption(o, key, value); !st) return fail(st.error());
  }
  return o;
}

// ---- handles ------------------------------------------------------------------------

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Resets a statement and its bindings when a run ends, on every path.
class StmtUse {
 public:
  explicit StmtUse(sqlite3_stmt* s) : s_(s) {}
  StmtUse(const StmtUse&) = delete;
  ~StmtUse() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3_stmt* s_;
};

class SqliteRow : public Row {
 public:
  explicit SqliteRow(sqlite3_stmt* s) : s_(s) {}
  int size() const override { return sqlite3_column_count(s_); }
  bool isNull(int col) const override { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

 protected:
  std::int64_t rawInt(int col, bool& ok) const override {
    switch (sqlite3_column_type(s_, col)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(s_, col);
      case SQLITE_FLOAT: {
        double d = sqlite3_column_double(s_, col);
        ok = d == static_cast<double>(static_cast<std::int64_t>(d));
        return static_cast<std::int64_t>(d);
      }
      default: {
        std::string_view t = rawText(col);
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        ok = ec == std::errc() && p == t.data() + t.size();
        return v;
      }
    }
  }
  std::string_view rawText(int col) const override {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string_view(p, sqlite3_column_bytes(s_, col)) : std::string_view();
  }
  bool rawFlag(int col, bool& ok) const override {
    if (sqlite3_column_type(s_, col) == SQLITE_INTEGER) return sqlite3_column_int64(s_, col) != 0;
    std::string t = str::toLower(rawText(col));
    if (t == "1" || t == "true" || t == "t") return true;
    ok = t == "0" || t == "false" || t == "f";
    return false;
  }
  std::string rawBytes(int col, bool&) const override {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    return p ? std::string(p, sqlite3_column_bytes(s_, col)) : std::string();
  }

 private:
  sqlite3_stmt* s_;
};

std::string idsJson(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

bool isUniqueText(std::string_view msg) {
  return msg.find("UNIQUE constraint failed") != std::string_view::npos;
}

// ---- one connection -----------------------------------------------------------------

class SqliteConn {
 public:
  static Result<std::unique_ptr<SqliteConn>> open(const SqliteOptions& o) {
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(o.target.c_str(), &raw, flags, nullptr);
    DbHandle db(raw);
    if (rc != SQLITE_OK) {
      return failMsg(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    auto c = std::unique_ptr<SqliteConn>(new SqliteConn(std::move(db), o.busyMs));
    for (const auto& p : o.pragmas) {
      if (auto st = c->script(Context::background(), p); !st) return fail(st.error());
    }
    return c;
  }

  // Runs one statement with parameters; returns the changed-row count.
  Result<std::int64_t> run(const Context& ctx, std::string_view sql, const Params& params,
                           const RowFn* onRow, bool firstOnly) {
    Watch watch(*this, ctx);
    if (auto e = ctx.err()) return fail(*e);
    StmtHandle temp;
    auto stmt = prepare(sql, temp);
    if (!stmt) return fail(stmt.error());
    sqlite3_stmt* s = *stmt;
    StmtUse use(s);
    std::vector<std::string> texts;  // time texts alive until the step ends
    if (auto st = bind(s, params, texts); !st) return fail(st.error());
    SqliteRow row(s);
    auto totalBefore = sqlite3_total_changes64(db_.get());
    int rc;
    // A writing statement (INSERT ... RETURNING) runs to its end even when only its first
    // row is wanted: in autocommit mode its change is committed only when the statement
    // completes, and a commit that fails there must be reported, not lost in a reset.
    const bool readOnly = sqlite3_stmt_readonly(s) != 0;
    bool wanted = onRow != nullptr;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (!wanted) continue;
      if (auto st = (*onRow)(row); !st) return fail(st.error());
      if (auto& e = row.conversionError()) return fail(*e);
      if (firstOnly) {
        if (readOnly) return 0;
        wanted = false;
      }
    }
    if (rc != SQLITE_DONE) return fail(engineError(ctx));
    // sqlite3_changes64 keeps the count of the last INSERT/UPDATE/DELETE; a statement
    // that changed nothing (a query, DDL) must not report that stale count.
    bool changed = sqlite3_total_changes64(db_.get()) != totalBefore;
    return changed ? sqlite3_changes64(db_.get()) : 0;
  }

  // Runs statements separated by semicolons, one by one, without parameters.
  Status script(const Context& ctx, std::string_view sql) {
    Watch watch(*this, ctx);
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    while (tail < end) {
      if (auto e = ctx.err()) return fail(*e);
      sqlite3_stmt* raw = nullptr;
      const char* next = nullptr;
      int rc = sqlite3_prepare_v2(db_.get(), tail, static_cast<int>(end - tail), &raw, &next);
      StmtHandle s(raw);
      if (rc != SQLITE_OK) return fail(engineError(ctx));
      tail = next;
      if (!s) continue;  // only blanks or comments were left
      while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return fail(engineError(ctx));
    }
    return {};
  }

  bool inTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

  // Calls onGrowth after each commit that leaves the write-ahead log holding at least
  // kCheckpointFrames frames, instead of checkpointing on this connection (which it
  // still does past kInlineCheckpointFrames).
  void watchLog(std::function<void()> onGrowth) {
    onLogGrowth_ = std::move(onGrowth);
    sqlite3_wal_hook(db_.get(), &SqliteConn::onWalCommit, this);
  }

  // Copies what the log holds back into the database file. Passive: without waiting for
  // anyone, as far as readers allow. Restart: all of it, then waits until no reader
  // still reads from the log, so the next write starts the log over; it waits at most
  // kRestartWaitMs (readers take microseconds), else it is tried again later.
  enum class Checkpoint { Passive = SQLITE_CHECKPOINT_PASSIVE, Restart = SQLITE_CHECKPOINT_RESTART };
  void checkpoint(Checkpoint mode) {
    const int busyMs = std::exchange(busyMs_, std::min(busyMs_, kRestartWaitMs));
    (void)sqlite3_wal_checkpoint_v2(db_.get(), nullptr, static_cast<int>(mode), nullptr, nullptr);
    busyMs_ = busyMs;
  }

  std::string journalMode() {
    std::string mode;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), "PRAGMA journal_mode", -1, &raw, nullptr) == SQLITE_OK) {
      StmtHandle stmt(raw);
      if (sqlite3_step(raw) == SQLITE_ROW) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        if (t) mode = str::toLower(t);
      }
    }
    return mode;
  }

 private:
  SqliteConn(DbHandle db, int busyMs) : db_(std::move(db)), busyMs_(busyMs) {
    sqlite3_progress_handler(db_.get(), kProgressSteps, &SqliteConn::onProgress, this);
    sqlite3_busy_handler(db_.get(), &SqliteConn::onBusy, this);
  }

  // Makes the context of the running statement visible to the handlers.
  class Watch {
   public:
    Watch(SqliteConn& c, const Context& ctx) : c_(c), prev_(c.ctx_) { c_.ctx_ = &ctx; }
    Watch(const Watch&) = delete;
    ~Watch() { c_.ctx_ = prev_; }

   private:
    SqliteConn& c_;
    const Context* prev_;
  };

  static int onWalCommit(void* self, sqlite3*, const char*, int frames) {
    auto* c = static_cast<SqliteConn*>(self);
    if (frames >= kInlineCheckpointFrames) {
      c->checkpoint(Checkpoint::Restart);
    } else if (frames >= kCheckpointFrames && c->onLogGrowth_) {
      c->onLogGrowth_();
    }
    return SQLITE_OK;
  }

  static int onProgress(void* self) {
    auto* c = static_cast<SqliteConn*>(self);
    return c->ctx_ && c->ctx_->done() ? 1 : 0;
  }

  // Waits on a locked database in short sleeps, up to the busy timeout, and gives up at
  // once when the context ends.
  static int onBusy(void* self, int count) {
    static constexpr int kSleepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    auto* c = static_cast<SqliteConn*>(self);
    auto now = Clock::now();
    if (count == 0) c->busySince_ = now;
    if (c->ctx_ && c->ctx_->done()) return 0;
    auto left = c->busySince_ + std::chrono::milliseconds(c->busyMs_) - now;
    if (left <= Duration::zero()) return 0;
    int n = static_cast<int>(std::size(kSleepsMs));
    auto nap = std::chrono::milliseconds(kSleepsMs[std::min(count, n - 1)]);
    std::this_thread::sleep_for(std::min<Duration>(nap, left));
    return 1;
  }

  Error engineError(const Context& ctx) const {
    if (auto e = ctx.err()) return *e;
    std::string msg = sqlite3_errmsg(db_.get());
    Error e = Error::msg(msg);
    if (isUniqueText(msg)) e.absorbKinds(Error::of(ErrUniqueViolation));
    return e;
  }

  // The cached statement for sql, or a fresh one in `temp` when the cached one is busy
  // (a statement run from inside the row callback of the same statement). The cache keeps
  // the most recently used statements; when full, it finalizes the least recently used
  // one that is not running. A statement that is still stepping (an outer query whose
  // row callback runs this one) is never finalized; when every cached one is running,
  // the new statement is used once, uncached.
  Result<sqlite3_stmt*> prepare(std::string_view sql, StmtHandle& temp) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      sqlite3_stmt* cached = it->second->stmt.get();
      if (!sqlite3_stmt_busy(cached)) return cached;
      return prepareNew(sql, temp, 0);
    }
    if (lru_.size() >= kStmtCacheSize && !evictOne()) return prepareNew(sql, temp, 0);
    StmtHandle s;
    if (auto r = prepareNew(sql, s, SQLITE_PREPARE_PERSISTENT); !r) return r;
    lru_.push_front(CachedStmt{std::string(sql), std::move(s)});
    cache_.emplace(lru_.front().sql, lru_.begin());
    return lru_.front().stmt.get();
  }

  // Finalizes the least recently used statement that is not running; false when all run.
  bool evictOne() {
    for (auto it = lru_.end(); it != lru_.begin();) {
      --it;
      if (sqlite3_stmt_busy(it->stmt.get())) continue;
      cache_.erase(it->sql);
      lru_.erase(it);
      return true;
    }
    return false;
  }

  Result<sqlite3_stmt*> prepareNew(std::string_view sql, StmtHandle& out, unsigned flags) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc =
        sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), flags, &raw, &tail);
    out.reset(raw);
    if (rc != SQLITE_OK) return failMsg(sqlite3_errmsg(db_.get()));
    if (!raw) return failMsg("empty statement");
    return raw;
  }

  static Status bind(sqlite3_stmt* s, const Params& params, std::vector<std::string>& texts) {
    int want = sqlite3_bind_parameter_count(s);
    if (want != static_cast<int>(params.size())) {
      return failMsg(fmt::format("sql: expected {} arguments, got {}", want, params.size()));
    }
    texts.reserve(params.size());
    for (int i = 0; i < want; ++i) {
      const Value& v = params[i];
      int rc = SQLITE_OK;
      if (v.isNull()) {
        rc = sqlite3_bind_null(s, i + 1);
      } else {
        switch (v.type()) {
          case Value::Type::Int:
            rc = sqlite3_bind_int64(s, i + 1, v.asInt());
            break;
          case Value::Type::Bool:
            rc = sqlite3_bind_int(s, i + 1, v.asBool() ? 1 : 0);
            break;
          case Value::Type::Text:
            rc = sqlite3_bind_text64(s, i + 1, v.asText().data(), v.asText().size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
            break;
          case Value::Type::Bytes:
            rc = v.asBytes().empty() ? sqlite3_bind_zeroblob(s, i + 1, 0)
                                     : sqlite3_bind_blob64(s, i + 1, v.asBytes().data(),
                                                           v.asBytes().size(), SQLITE_STATIC);
            break;
          case Value::Type::Time:
            texts.push_back(sqliteTimeText(v.asTime()));
            rc = sqlite3_bind_text64(s, i + 1, texts.back().data(), texts.back().size(),
                                     SQLITE_STATIC, SQLITE_UTF8);
            break;
          case Value::Type::Ids:
            // A JSON array, read by json_each() (Dialect::inIds).
            texts.push_back(idsJson(v.asIds()));
            rc = sqlite3_bind_text64(s, i + 1, texts.back().data(), texts.back().size(),
                                     SQLITE_STATIC, SQLITE_UTF8);
            break;
          case Value::Type::Null:
            break;
        }
      }
      if (rc != SQLITE_OK) return failMsg(sqlite3_errstr(rc));
    }
    return {};
  }

  // Constant after construction.
  DbHandle db_;
  int busyMs_;  // changed only for a checkpoint's short wait
  // Used by the one thread that holds the connection. lru_ holds the cached statements,
  // most recently used first; cache_ finds them by their text (keys view lru_'s texts).
  struct CachedStmt {
    std::string sql;
    StmtHandle stmt;
  };
  std::list<CachedStmt> lru_;
  std::unordered_map<std::string_view, std::list<CachedStmt>::iterator> cache_;
  const Context* ctx_ = nullptr;
  Clock::time_point busySince_{};
  std::function<void()> onLogGrowth_;
};

using Pool = ConnPool<SqliteConn>;

// ---- Db and Tx ----------------------------------------------------------------------

const Dialect kSqliteDialect(Engine::Sqlite);

class SqliteTx : public Tx {
 public:
  explicit SqliteTx(Pool::Lease lease) : lease_(std::move(lease)) {}
  ~SqliteTx() override { (void)rollback(); }

  Status execScript(const Context& ctx, std::string_view sql) override {
    if (!lease_) return failMsg("sql: transaction has already been committed or rolled back");
    return lease_->script(ctx, sql);
  }
  const Dialect& dialect() const override { return kSqliteDialect; }

  Status commit() override { return finish("COMMIT"); }
  Status rollback() override { return finish("ROLLBACK"); }

 protected:
  Result<Outcome> run(const Context& ctx, std::string_view sql, const Params& params,
                      const RowFn* onRow, bool firstOnly) override {
    if (!lease_) return failMsg("sql: transaction has already been committed or rolled back");
    auto n = lease_->run(ctx, sql, params, onRow, firstOnly);
    if (!n) return fail(n.error());
    return Outcome{*n};
  }

 private:
  // Ends the transaction and hands the connection back. A failed COMMIT is rolled back
  // so the connection returns clean.
  Status finish(std::string_view sql) {
    if (!lease_) return {};
    Pool::Lease lease = std::move(lease_);
    Status st;
    if (lease->inTransaction()) st = lease->script(Context::background(), sql);
    if (lease->inTransaction()) (void)lease->script(Context::background(), "ROLLBACK");
    return st;
  }

  Pool::Lease lease_;
};

// Whether a statement only reads: a SELECT never writes in SQLite, nor does a PRAGMA
// that names no value. Anything else (WITH may lead into a write) goes to the writer.
bool isQuery(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  sql.remove_prefix(i);
  auto startsWithWord = [sql](std::string_view word) {
    return sql.size() > word.size() && str::equalFoldAscii(sql.substr(0, word.size()), word) &&
           std::isspace(static_cast<unsigned char>(sql[word.size()]));
  };
  if (startsWithWord("select")) return true;
  return startsWithWord("pragma") && sql.find_first_of("=(") == std::string_view::npos;
}

// Checkpoints the write-ahead log on its own thread when the writer says it has grown:
// first on a connection of its own, alongside the writes, then, holding the writer, the
// few frames written meanwhile, waiting for the readers still on the log (microseconds)
// so that the next write starts the log over instead of growing it.
class Checkpointer {
 public:
  Checkpointer(SqliteOptions opts, std::shared_ptr<Pool> writer)
      : opts_(std::move(opts)), writer_(std::move(writer)), thread_([this] { loop(); }) {}
  ~Checkpointer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void due() {
    {
      std::lock_guard lock(mu_);
      if (due_) return;
      due_ = true;
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_ptr<SqliteConn> own;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || due_; });
        if (stop_) return;
      }
      if (!own) {
        if (auto c = SqliteConn::open(opts_)) own = std::move(*c);
      }
      if (own) own->checkpoint(SqliteConn::Checkpoint::Passive);
      // The writer's hook may ask again while the writer is held below; that request is
      // covered by this round.
      {
        std::lock_guard lock(mu_);
        due_ = false;
      }
      auto lease = writer_->acquire(Context::background(),
                                    Clock::now() + std::chrono::milliseconds(opts_.busyMs));
      if (lease) (*lease)->checkpoint(SqliteConn::Checkpoint::Restart);
    }
  }

  const SqliteOptions opts_;
  const std::shared_ptr<Pool> writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

class SqliteDb : public Db {
 public:
  // readers may be the writer's own pool (an in-memory database has one connection).
  SqliteDb(SqliteOptions opts, std::shared_ptr<Pool> writer, std::shared_ptr<Pool> readers)
      : opts_(std::move(opts)), writer_(std::move(writer)), readers_(std::move(readers)) {}
  ~SqliteDb() override { close(); }

  // Opens the writer, which applies the options first, and sets up checkpoints when the
  // database keeps a write-ahead log.
  Status open(const Context& ctx) {
    auto lease = takeWriter(ctx);
    if (!lease) return fail(lease.error());
    if (opts_.memory || (*lease)->journalMode() != "wal") return {};
    checkpointer_ = std::make_shared<Checkpointer>(opts_, writer_);
    (*lease)->watchLog([weak = std::weak_ptr<Checkpointer>(checkpointer_)] {
      if (auto cp = weak.lock()) cp->due();
    });
    return {};
  }

  Status execScript(const Context& ctx, std::string_view sql) override {
    auto lease = takeWriter(ctx);
    if (!lease) return fail(lease.error());
    return (*lease)->script(ctx, sql);
  }
  const Dialect& dialect() const override { return kSqliteDialect; }

  Result<std::unique_ptr<Tx>> begin(const Context& ctx) override {
    auto lease = takeWriter(ctx);
    if (!lease) return fail(lease.error());
    if (auto st = (*lease)->script(ctx, opts_.beginSql); !st) return fail(st.error());
    return std::make_unique<SqliteTx>(std::move(*lease));
  }
  void close() override {
    writer_->close();
    readers_->close();
    checkpointer_.reset();
  }
  int connections() const override {
    return readers_ == writer_ ? writer_->maxConnections()
                               : writer_->maxConnections() + readers_->maxConnections();
  }

 protected:
  Result<Outcome> run(const Context& ctx, std::string_view sql, const Params& params,
                      const RowFn* onRow, bool firstOnly) override {
    auto lease = isQuery(sql) ? readers_->acquire(ctx) : takeWriter(ctx);
    if (!lease) return fail(lease.error());
    auto n = (*lease)->run(ctx, sql, params, onRow, firstOnly);
    if (!n) return fail(n.error());
    return Outcome{*n};
  }

 private:
  // The writer, waited for as long as SQLite would wait on a locked database, with
  // SQLite's own answer after that.
  Result<Pool::Lease> takeWriter(const Context& ctx) {
    return writer_->acquire(ctx, Clock::now() + std::chrono::milliseconds(opts_.busyMs),
                            "database is locked");
  }

  const SqliteOptions opts_;
  const std::shared_ptr<Pool> writer_;
  const std::shared_ptr<Pool> readers_;
  std::shared_ptr<Checkpointer> checkpointer_;
};

}  // namespace

Result<std::unique_ptr<Db>> SQLiteConnect(const Context& ctx, std::string_view dsn) {
  auto opts = parseDsn(dsn);
  if (!opts) return fail(opts.error());
  auto opener = [o = *opts] { return SqliteConn::open(o); };
  auto writer = std::make_shared<Pool>(1, opener);
  auto readers = opts->memory ? writer : std::make_shared<Pool>(kFileReaders, opener);
  auto db = std::make_unique<SqliteDb>(*opts, writer, readers);
  if (auto st = db->open(ctx); !st) return fail(st.error());
  return db;
}

}  // namespace evenko::storage
