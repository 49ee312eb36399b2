#include "storage/sqlite_db.hpp"

#include <sqlite3.h>

#include <atomic>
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
// Group commit: writes that meet at the writer share one transaction, so that one flush
// to disk answers all of them. A batch is committed once nobody waits for the writer,
// or once it holds kBatchUnits units or is kBatchWindow old.
constexpr int kBatchUnits = 64;
constexpr int kDefaultBatchWindowMs = 2;
// A unit waiting for its batch's COMMIT that still sees the batch open after this long
// (at least twice the window) takes the writer and commits it itself: the writer it left
// the batch open for may have given up before its turn.
constexpr auto kBatchPatience = std::chrono::milliseconds(5);

// ---- DSN --------------------------------------------------------------------------

struct SqliteOptions {
  std::string target;  // what sqlite3_open_v2 gets
  bool memory = false;
  std::vector<std::string> pragmas;
  int busyMs = kDefaultBusyMs;
  std::string beginSql = "BEGIN IMMEDIATE";
  int batchWindowMs = kDefaultBatchWindowMs;  // 0: every write commits by itself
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
  } else if (key == "_group_commit") {
    auto ms = parseMillis(value);
    if (!ms) return bad();
    o.batchWindowMs = *ms;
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

// ---- group commit -------------------------------------------------------------------

// One outer transaction on the writer holding the work of one or more write units (an
// autocommit write, or a transaction from begin()). The first unit has the transaction
// to itself; each later one runs inside a savepoint, kept when it succeeds and undone
// alone when it fails. Units that leave the batch open wait here for its COMMIT.
class Batch {
 public:
  enum class State { Open, Committing, Done };

  void committing() {
    std::lock_guard lock(mu_);
    state_ = State::Committing;
  }
  // The outcome of the batch's COMMIT (or why it was lost), for all its units.
  void settle(Status st) {
    {
      std::lock_guard lock(mu_);
      state_ = State::Done;
      result_ = std::move(st);
    }
    cv_.notify_all();
  }
  // Waits until the batch is settled, or until `patience` has passed while it is still
  // open (no COMMIT under way); true once settled.
  bool waitDone(Duration patience) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, patience, [this] { return state_ != State::Open; });
    if (state_ == State::Open) return false;
    cv_.wait(lock, [this] { return state_ == State::Done; });
    return true;
  }
  Status result() {
    std::lock_guard lock(mu_);
    return result_;
  }

  // Used only by the holder of the writer.
  int units = 0;
  Clock::time_point firstAt = Clock::now();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Open;  // guarded by mu_
  Status result_;              // guarded by mu_; set when Done
};

// What the writer has committed in batches (SQLiteWriterStats).
struct BatchCounters {
  std::atomic<std::int64_t> batches{0};
  std::atomic<std::int64_t> units{0};
};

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

  ~SqliteConn() {
    // A batch still open (the pool closed under it) is committed, not lost.
    (void)commitBatch();
  }

  // Runs one statement with parameters; returns the changed-row count.
  Result<std::int64_t> run(const Context& ctx, std::string_view sql, const Params& params,
                           const RowFn* onRow, bool firstOnly) {
    auto n = runStatement(ctx, sql, params, onRow, firstOnly);
    if (!n) noteFailure(n.error());
    return n;
  }

  // Runs statements separated by semicolons, one by one, without parameters.
  Status script(const Context& ctx, std::string_view sql) {
    auto st = runScript(ctx, sql);
    if (!st) noteFailure(st.error());
    return st;
  }

  // ---- group commit (writer only; used by the one thread holding the connection) ----

  const std::shared_ptr<Batch>& batch() const { return batch_; }
  // Whether the running unit's batch was lost under it (its transaction rolled back by
  // SQLite): its further statements must not run outside of it, in autocommit mode.
  bool unitLost() const { return unitLost_; }

  // Starts a write unit: opens a batch, which the unit has to itself until it ends, or
  // joins the open one inside a savepoint. Returns the unit's batch.
  Result<std::shared_ptr<Batch>> beginUnit(const Context& ctx, std::string_view beginSql) {
    if (auto e = ctx.err()) return fail(*e);
    unitLost_ = false;
    if (!batch_) {
      if (auto st = control(beginSql); !st) {
        if (inTransaction()) (void)control("ROLLBACK");
        return fail(st.error());
      }
      batch_ = std::make_shared<Batch>();
      joined_ = false;
    } else {
      if (auto st = control("SAVEPOINT unit"); !st) {
        noteFailure(st.error());
        return fail(st.error());
      }
      joined_ = true;
    }
    ++batch_->units;
    return batch_;
  }

  // Ends the running unit: keeps its work in the batch, or (ok false) undoes it alone.
  // A unit that leaves a deferred foreign key broken is undone too, with the error its
  // own COMMIT would have given, instead of failing the COMMIT of the whole batch. The
  // error of a savepoint that could not be released is also the unit's own.
  Status endUnit(bool ok) {
    const bool joined = std::exchange(joined_, false);
    if (std::exchange(unitLost_, false) || !batch_) return {};
    Status st;
    if (ok && brokenForeignKeys()) st = failMsg("FOREIGN KEY constraint failed");
    if (!joined) {
      if (ok && st) return {};
      // Nobody else is in the transaction yet: it goes whole.
      (void)control("ROLLBACK");
      if (inTransaction()) (void)control("ROLLBACK");
      std::exchange(batch_, nullptr)->settle({});
      return st;
    }
    if (ok && st) st = control("RELEASE unit");
    if (!ok || !st) {
      (void)control("ROLLBACK TO unit");
      (void)control("RELEASE unit");
    }
    if (!inTransaction()) loseBatch(st ? Error::msg("savepoint lost") : st.error());
    return st;
  }

  // Whether the open batch is to be committed now, with `waiting` writers queued.
  bool batchDue(int waiting, Duration window) const {
    return batch_ && (waiting == 0 || batch_->units >= kBatchUnits ||
                      Clock::now() - batch_->firstAt >= window);
  }

  void countBatches(std::shared_ptr<BatchCounters> counters) { counters_ = std::move(counters); }

  // Commits the open batch (if any) and tells its units the outcome.
  Status commitBatch() {
    if (!batch_) return {};
    auto b = std::exchange(batch_, nullptr);
    b->committing();
    Status st = control("COMMIT");
    if (inTransaction()) (void)control("ROLLBACK");
    if (st && counters_) {
      counters_->batches.fetch_add(1, std::memory_order_relaxed);
      counters_->units.fetch_add(b->units, std::memory_order_relaxed);
    }
    b->settle(st);
    return st;
  }

 private:
  Result<std::int64_t> runStatement(const Context& ctx, std::string_view sql,
                                    const Params& params, const RowFn* onRow, bool firstOnly) {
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

  Status runScript(const Context& ctx, std::string_view sql) {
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

  // Whether the transaction holds foreign-key violations still to be resolved (deferred
  // constraints, checked at COMMIT).
  bool brokenForeignKeys() {
    int current = 0;
    int highest = 0;
    return sqlite3_db_status(db_.get(), SQLITE_DBSTATUS_DEFERRED_FKS, &current, &highest, 0) ==
               SQLITE_OK &&
           current != 0;
  }

  // A statement of our own (BEGIN, SAVEPOINT, COMMIT...), never interrupted.
  Status control(std::string_view sql) {
    auto n = runStatement(Context::background(), sql, {}, nullptr, false);
    if (!n) return fail(n.error());
    return {};
  }

  // After a failed statement: SQLite rolls the whole transaction back on some errors
  // (SQLITE_FULL, an I/O error, out of memory, an interrupted write). When that takes an
  // open batch, every unit in it has failed and learns it.
  void noteFailure(const Error& e) {
    if (batch_ && !inTransaction()) {
      loseBatch(e);
      unitLost_ = true;
    }
  }
  void loseBatch(const Error& e) {
    std::exchange(batch_, nullptr)
        ->settle(failMsg(fmt::format("sql: the transaction was rolled back: {}", e.text())));
  }

 public:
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

  // A statement stops here when its context ends. Not so in a unit that joined a batch:
  // an interrupted write inside an explicit transaction makes SQLite roll back all of it,
  // the other units' work too; there the context is checked before each statement.
  static int onProgress(void* self) {
    auto* c = static_cast<SqliteConn*>(self);
    return c->ctx_ && !c->joined_ && c->ctx_->done() ? 1 : 0;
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
  std::shared_ptr<Batch> batch_;  // the open batch, if any
  bool joined_ = false;           // the running unit joined a batch (in a savepoint)
  bool unitLost_ = false;         // the running unit's batch was lost under it
  std::shared_ptr<BatchCounters> counters_;
};

using Pool = ConnPool<SqliteConn>;

// ---- Db and Tx ----------------------------------------------------------------------

const Dialect kSqliteDialect(Engine::Sqlite);

// The writer of a file database, shared by write units: how a unit hands the writer on
// and waits for the COMMIT of its batch.
class WriterGroup {
 public:
  WriterGroup(std::shared_ptr<Pool> writer, const SqliteOptions& o)
      : writer_(std::move(writer)),
        busyMs_(o.busyMs),
        window_(std::chrono::milliseconds(o.batchWindowMs)),
        patience_(std::max<Duration>(kBatchPatience, 2 * window_)) {}

  const std::shared_ptr<BatchCounters> counters = std::make_shared<BatchCounters>();

  // Ends a unit's turn at the writer. Its batch is committed now when nobody waits for
  // the writer (a lone write is never delayed) or when the batch is full or old enough;
  // else the writer goes on to the next unit with the batch open. A unit whose work is
  // in the batch (await) then returns only with the outcome of the batch's COMMIT.
  Status finish(Pool::Lease lease, const std::shared_ptr<Batch>& b, bool await) {
    if (lease->batch() == b && lease->batchDue(writer_->waiting(), window_)) {
      (void)lease->commitBatch();
    }
    lease.reset();
    return await ? awaitBatch(b) : Status{};
  }

  // Hands the writer on after a unit that could not start (its context ended while it
  // queued): the batch left open for it is committed if nobody else waits.
  void pass(Pool::Lease lease) {
    if (lease->batchDue(writer_->waiting(), window_)) (void)lease->commitBatch();
  }

  // Waits for the batch's outcome. A batch still open after a while was left for
  // a writer that did not come (its context ended in the queue): the unit takes the
  // writer in turn and commits the batch itself.
  Status awaitBatch(const std::shared_ptr<Batch>& b) {
    while (!b->waitDone(patience_)) {
      auto lease = writer_->acquire(Context::background(),
                                    Clock::now() + std::chrono::milliseconds(busyMs_));
      if (lease && (*lease)->batch() == b) (void)(*lease)->commitBatch();
    }
    return b->result();
  }

  int waiting() { return writer_->waiting(); }

 private:
  const std::shared_ptr<Pool> writer_;
  const int busyMs_;
  const Duration window_;
  const Duration patience_;
};

class SqliteTx : public Tx {
 public:
  // A transaction of its own (an in-memory database), or a unit of a batch on the writer.
  explicit SqliteTx(Pool::Lease lease, std::shared_ptr<WriterGroup> group = nullptr,
                    std::shared_ptr<Batch> batch = nullptr)
      : lease_(std::move(lease)), group_(std::move(group)), batch_(std::move(batch)) {}
  ~SqliteTx() override { (void)rollback(); }

  Status execScript(const Context& ctx, std::string_view sql) override {
    if (!lease_) return failMsg("sql: transaction has already been committed or rolled back");
    if (lease_->unitLost()) return failMsg("sql: the transaction was rolled back");
    return lease_->script(ctx, sql);
  }
  const Dialect& dialect() const override { return kSqliteDialect; }

  Status commit() override { return finish(true); }
  Status rollback() override { return finish(false); }

 protected:
  Result<Outcome> run(const Context& ctx, std::string_view sql, const Params& params,
                      const RowFn* onRow, bool firstOnly) override {
    if (!lease_) return failMsg("sql: transaction has already been committed or rolled back");
    if (lease_->unitLost()) return failMsg("sql: the transaction was rolled back");
    auto n = lease_->run(ctx, sql, params, onRow, firstOnly);
    if (!n) return fail(n.error());
    return Outcome{*n};
  }

 private:
  // Ends the transaction and hands the connection back. A failed COMMIT is rolled back
  // so the connection returns clean. A unit of a batch returns once the batch's COMMIT
  // holds its work (or failed).
  Status finish(bool commit) {
    if (!lease_) return {};
    Pool::Lease lease = std::move(lease_);
    if (batch_) {
      Status st = lease->endUnit(commit);
      Status done = group_->finish(std::move(lease), batch_, commit && st);
      return st ? done : st;
    }
    std::string_view sql = commit ? "COMMIT" : "ROLLBACK";
    Status st;
    if (lease->inTransaction()) st = lease->script(Context::background(), sql);
    if (lease->inTransaction()) (void)lease->script(Context::background(), "ROLLBACK");
    return st;
  }

  Pool::Lease lease_;
  const std::shared_ptr<WriterGroup> group_;
  const std::shared_ptr<Batch> batch_;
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

// Whether a statement for the writer may join a batch: data changes may; anything else
// (a PRAGMA that sets a value, DDL, VACUUM: some cannot run inside a transaction) runs
// on its own, after the open batch is committed.
bool joinsBatch(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  sql.remove_prefix(i);
  for (std::string_view word : {"insert", "update", "delete", "replace", "with"}) {
    if (sql.size() > word.size() && str::equalFoldAscii(sql.substr(0, word.size()), word) &&
        std::isspace(static_cast<unsigned char>(sql[word.size()]))) {
      return true;
    }
  }
  return false;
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
      if (lease) {
        // A restart cannot run inside a transaction: the open batch is committed first.
        (void)(*lease)->commitBatch();
        (*lease)->checkpoint(SqliteConn::Checkpoint::Restart);
      }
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
      : opts_(std::move(opts)),
        writer_(std::move(writer)),
        readers_(std::move(readers)),
        group_(opts_.memory || opts_.batchWindowMs == 0
                   ? nullptr
                   : std::make_shared<WriterGroup>(writer_, opts_)) {}
  ~SqliteDb() override { close(); }

  // Opens the writer, which applies the options first, and sets up checkpoints when the
  // database keeps a write-ahead log.
  Status open(const Context& ctx) {
    auto lease = takeWriter(ctx);
    if (!lease) return fail(lease.error());
    if (group_) (*lease)->countBatches(group_->counters);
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
    // Migrations and pragmas run outside of batches (journal_mode cannot run inside a
    // transaction).
    (void)(*lease)->commitBatch();
    return (*lease)->script(ctx, sql);
  }
  const Dialect& dialect() const override { return kSqliteDialect; }

  Result<std::unique_ptr<Tx>> begin(const Context& ctx) override {
    auto lease = takeWriter(ctx);
    if (!lease) return fail(lease.error());
    if (group_) {
      auto batch = (*lease)->beginUnit(ctx, opts_.beginSql);
      if (!batch) {
        group_->pass(std::move(*lease));
        return fail(batch.error());
      }
      return std::make_unique<SqliteTx>(std::move(*lease), group_, std::move(*batch));
    }
    if (auto st = (*lease)->script(ctx, opts_.beginSql); !st) return fail(st.error());
    return std::make_unique<SqliteTx>(std::move(*lease));
  }
  void close() override {
    writer_->close();
    readers_->close();
    checkpointer_.reset();
  }
  std::optional<SqliteWriterStats> writerStats() const {
    if (!group_) return std::nullopt;
    return SqliteWriterStats{group_->waiting(), group_->counters->batches.load(),
                             group_->counters->units.load()};
  }
  int connections() const override {
    return readers_ == writer_ ? writer_->maxConnections()
                               : writer_->maxConnections() + readers_->maxConnections();
  }

 protected:
  Result<Outcome> run(const Context& ctx, std::string_view sql, const Params& params,
                      const RowFn* onRow, bool firstOnly) override {
    const bool query = isQuery(sql);
    auto lease = query ? readers_->acquire(ctx) : takeWriter(ctx);
    if (!lease) return fail(lease.error());
    if (!query && group_) {
      if (joinsBatch(sql) && ((*lease)->batch() || group_->waiting() > 0)) {
        return runInBatch(ctx, std::move(*lease), sql, params, onRow, firstOnly);
      }
      // Alone at the writer, or not a data change: committed by itself, as it runs.
      (void)(*lease)->commitBatch();
    }
    auto n = (*lease)->run(ctx, sql, params, onRow, firstOnly);
    if (!n) return fail(n.error());
    return Outcome{*n};
  }

 private:
  // One write statement as a unit of a batch: answered once the batch's COMMIT holds it.
  Result<Outcome> runInBatch(const Context& ctx, Pool::Lease lease, std::string_view sql,
                             const Params& params, const RowFn* onRow, bool firstOnly) {
    auto batch = lease->beginUnit(ctx, opts_.beginSql);
    if (!batch) {
      group_->pass(std::move(lease));
      return fail(batch.error());
    }
    auto n = lease->run(ctx, sql, params, onRow, firstOnly);
    Status st = lease->endUnit(n.has_value());
    Status done = group_->finish(std::move(lease), *batch, n && st);
    if (!n) return fail(n.error());
    if (!st) return fail(st.error());
    if (!done) return fail(done.error());
    return Outcome{*n};
  }

  // The writer, waited for as long as SQLite would wait on a locked database, with
  // SQLite's own answer after that.
  Result<Pool::Lease> takeWriter(const Context& ctx) {
    return writer_->acquire(ctx, Clock::now() + std::chrono::milliseconds(opts_.busyMs),
                            "database is locked");
  }

  const SqliteOptions opts_;
  const std::shared_ptr<Pool> writer_;
  const std::shared_ptr<Pool> readers_;
  const std::shared_ptr<WriterGroup> group_;  // none for an in-memory database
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

std::optional<SqliteWriterStats> SQLiteWriterStats(const Db& db) {
  const auto* s = dynamic_cast<const SqliteDb*>(&db);
  return s ? s->writerStats() : std::nullopt;
}

}  // namespace evenko::storage
