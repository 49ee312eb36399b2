// A power cut under a file database: what SQLite wrote but did not yet sync is lost,
// and every write that was answered must still be there afterwards.
//
// The "powercut" VFS wraps the default one. Each database and log file opened through
// it keeps its writes in memory (shared by all connections, like the page cache of an
// operating system) until xSync copies them to the real file and syncs it. cut() drops
// whatever was not synced and ignores every write, sync and delete from then on, as a
// machine that lost its power would; the database is then reopened without the shim.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "storage/harness.hpp"
#include "storage/sqlite_db.hpp"

namespace evenko::storage_test {

namespace power_cut_test {

// What one file holds as the machine sees it, and which bytes are not yet on disk.
struct FileImage {
  std::string data;
  std::vector<std::pair<sqlite3_int64, sqlite3_int64>> unsynced;  // offset, length
  bool sizeUnsynced = false;
};

struct Machine {
  std::mutex mu;
  std::map<std::string, FileImage> files;  // by the name SQLite opened them with
  bool off = false;
  sqlite3_int64 droppedBytes = 0;
  int failingSyncs = 0;  // the next syncs that fail, as on a disk that reports an error
};

Machine& machine() {
  static Machine m;
  return m;
}

sqlite3_vfs* realVfs() {
  static sqlite3_vfs* v = sqlite3_vfs_find(nullptr);
  return v;
}

struct ShimFile {
  sqlite3_file base;
  std::string* name;  // the key of its image in machine().files
  // The real file follows.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }

int shimClose(sqlite3_file* f) {
  auto* s = shim(f);
  int rc = s->real()->pMethods->xClose(s->real());
  delete s->name;
  return rc;
}

int shimRead(sqlite3_file* f, void* out, int n, sqlite3_int64 off) {
  std::lock_guard lock(machine().mu);
  const std::string& d = machine().files[*shim(f)->name].data;
  const auto size = static_cast<sqlite3_int64>(d.size());
  sqlite3_int64 have = std::max<sqlite3_int64>(0, std::min<sqlite3_int64>(n, size - off));
  if (have > 0) std::memcpy(out, d.data() + off, have);
  if (have == n) return SQLITE_OK;
  std::memset(static_cast<char*>(out) + have, 0, n - have);
  return SQLITE_IOERR_SHORT_READ;
}

int shimWrite(sqlite3_file* f, const void* in, int n, sqlite3_int64 off) {
  std::lock_guard lock(machine().mu);
  if (machine().off) return SQLITE_OK;
  FileImage& img = machine().files[*shim(f)->name];
  if (static_cast<sqlite3_int64>(img.data.size()) < off + n) img.data.resize(off + n);
  std::memcpy(img.data.data() + off, in, n);
  img.unsynced.emplace_back(off, n);
  return SQLITE_OK;
}

int shimTruncate(sqlite3_file* f, sqlite3_int64 size) {
  std::lock_guard lock(machine().mu);
  if (machine().off) return SQLITE_OK;
  FileImage& img = machine().files[*shim(f)->name];
  img.data.resize(size);
  img.sizeUnsynced = true;
  return SQLITE_OK;
}

// Copies what was written since the last sync to the real file, then syncs it.
int shimSync(sqlite3_file* f, int flags) {
  auto* s = shim(f);
  sqlite3_file* real = s->real();
  std::lock_guard lock(machine().mu);
  if (machine().off) return SQLITE_OK;
  if (machine().failingSyncs > 0) {
    --machine().failingSyncs;
    return SQLITE_IOERR_FSYNC;
  }
  FileImage& img = machine().files[*s->name];
  const auto size = static_cast<sqlite3_int64>(img.data.size());
  for (auto [off, n] : img.unsynced) {
    if (off >= size) continue;
    n = std::min(n, size - off);
    int rc = real->pMethods->xWrite(real, img.data.data() + off, static_cast<int>(n), off);
    if (rc != SQLITE_OK) return rc;
  }
  img.unsynced.clear();
  if (img.sizeUnsynced) {
    if (int rc = real->pMethods->xTruncate(real, size); rc != SQLITE_OK) return rc;
    img.sizeUnsynced = false;
  }
  return real->pMethods->xSync(real, flags);
}

int shimFileSize(sqlite3_file* f, sqlite3_int64* size) {
  std::lock_guard lock(machine().mu);
  *size = static_cast<sqlite3_int64>(machine().files[*shim(f)->name].data.size());
  return SQLITE_OK;
}

// Locks, controls and shared memory are the real file's.
int shimLock(sqlite3_file* f, int l) { return shim(f)->real()->pMethods->xLock(shim(f)->real(), l); }
int shimUnlock(sqlite3_file* f, int l) {
  return shim(f)->real()->pMethods->xUnlock(shim(f)->real(), l);
}
int shimCheckReserved(sqlite3_file* f, int* out) {
  return shim(f)->real()->pMethods->xCheckReservedLock(shim(f)->real(), out);
}
int shimFileControl(sqlite3_file* f, int op, void* arg) {
  return shim(f)->real()->pMethods->xFileControl(shim(f)->real(), op, arg);
}
int shimSectorSize(sqlite3_file* f) {
  return shim(f)->real()->pMethods->xSectorSize(shim(f)->real());
}
int shimDevice(sqlite3_file* f) {
  return shim(f)->real()->pMethods->xDeviceCharacteristics(shim(f)->real());
}
int shimShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return shim(f)->real()->pMethods->xShmMap(shim(f)->real(), region, size, extend, out);
}
int shimShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return shim(f)->real()->pMethods->xShmLock(shim(f)->real(), offset, n, flags);
}
void shimShmBarrier(sqlite3_file* f) { shim(f)->real()->pMethods->xShmBarrier(shim(f)->real()); }
int shimShmUnmap(sqlite3_file* f, int deleteFlag) {
  return shim(f)->real()->pMethods->xShmUnmap(shim(f)->real(), deleteFlag);
}

const sqlite3_io_methods kShimMethods = {
    2,           shimClose,     shimRead,         shimWrite,       shimTruncate, shimSync,
    shimFileSize, shimLock,     shimUnlock,       shimCheckReserved, shimFileControl,
    shimSectorSize, shimDevice, shimShmMap,       shimShmLock,     shimShmBarrier, shimShmUnmap,
    nullptr,     nullptr};

int shimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  sqlite3_vfs* real = realVfs();
  const bool kept = name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL));
  if (!kept) return real->xOpen(real, name, f, flags, outFlags);  // temporary files
  auto* s = shim(f);
  s->base.pMethods = nullptr;
  int rc = real->xOpen(real, name, s->real(), flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  s->name = new std::string(name);
  s->base.pMethods = &kShimMethods;
  std::lock_guard lock(machine().mu);
  if (!machine().files.contains(*s->name)) {
    // First opened: the image starts as what is on disk.
    FileImage img;
    sqlite3_int64 size = 0;
    (void)s->real()->pMethods->xFileSize(s->real(), &size);
    img.data.resize(size);
    if (size > 0) (void)s->real()->pMethods->xRead(s->real(), img.data.data(), size, 0);
    machine().files.emplace(*s->name, std::move(img));
  }
  return SQLITE_OK;
}

int shimDelete(sqlite3_vfs*, const char* name, int syncDir) {
  {
    std::lock_guard lock(machine().mu);
    if (machine().off) return SQLITE_OK;
    machine().files.erase(name);
  }
  return realVfs()->xDelete(realVfs(), name, syncDir);
}

// Registers the shim once, as "powercut".
void registerShim() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs v = *realVfs();
    v.iVersion = std::min(v.iVersion, 3);
    v.szOsFile = static_cast<int>(sizeof(ShimFile)) + realVfs()->szOsFile;
    v.pNext = nullptr;
    v.zName = "powercut";
    v.xOpen = shimOpen;
    v.xDelete = shimDelete;
    return v;
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  (void)registered;
}

// The power goes: what was not synced is gone, and nothing is written any more.
void cut() {
  std::lock_guard lock(machine().mu);
  machine().off = true;
  for (auto& [name, img] : machine().files) {
    for (auto [off, n] : img.unsynced) machine().droppedBytes += n;
  }
}

// The next sync fails (and makes nothing durable).
void failNextSync() {
  std::lock_guard lock(machine().mu);
  machine().failingSyncs = 1;
}

// Polls until `done` holds (a guard against a hang, not a measure of time).
template <class Pred>
bool waitUntil(Pred done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The power is back (after every connection of the shim was closed).
void restore() {
  std::lock_guard lock(machine().mu);
  machine().files.clear();
  machine().off = false;
}

}  // namespace power_cut_test

namespace {

using storage::Row;

class PowerCut : public EngineTest {};

// Writers insert rows at once through group commit on a database synced at every commit
// (_synchronous=FULL); the power goes while they write. After a restart every row whose
// insert was answered before the cut is there and the database is sound. The same run
// without syncs (_synchronous=OFF) must lose answered rows: the shim does drop what was
// not synced.
TEST_P(PowerCut, EveryAnsweredWriteSurvivesAndTheDatabaseIsSound) {
  using namespace power_cut_test;
  registerShim();
  struct Case {
    const char* name;
    const char* synchronous;
    bool keepsAnswered;
  };
  const Case cases[] = {{"synced at every commit", "FULL", true},
                        {"never synced", "OFF", false}};
  const std::string dir = std::filesystem::path(dsn()).parent_path().string();
  for (const auto& c : cases) {
    const std::string file = dir + "/cut-" + c.synchronous + ".db";
    std::set<std::int64_t> answered;
    {
      auto db = storage::SQLiteConnect(
          ctx(), fmt::format("file:{}?vfs=powercut&_journal_mode=WAL&_synchronous={}", file,
                             c.synchronous));
      ASSERT_TRUE(db) << c.name << ": " << db.error().text();
      storage::Db& d = **db;
      ASSERT_TRUE(d.exec(ctx(), "CREATE TABLE t (id INTEGER PRIMARY KEY, pad TEXT NOT NULL)"));
      constexpr int kThreads = 8;
      constexpr int kWrites = 150;
      std::atomic<bool> powered{true};
      std::atomic<int> done{0};
      std::mutex mu;
      std::vector<std::thread> threads;
      for (int w = 0; w < kThreads; ++w) {
        threads.emplace_back([&, w] {
          for (int i = 0; i < kWrites; ++i) {
            std::int64_t id = w * kWrites + i + 1;
            auto r = d.exec(ctx(), "INSERT INTO t (id, pad) VALUES (?, ?)", {id, std::string(300, 'x')});
            // Only an answer given while the power was on counts.
            if (r && powered.load()) {
              std::lock_guard lock(mu);
              answered.insert(id);
            }
            ++done;
          }
        });
      }
      // The cut comes in the middle of the writes.
      while (done.load() < kThreads * kWrites / 2) std::this_thread::yield();
      powered = false;
      cut();
      for (auto& t : threads) t.join();
      d.close();
    }
    restore();
    ASSERT_FALSE(answered.empty()) << c.name;

    auto db = storage::SQLiteConnect(ctx(), file);
    ASSERT_TRUE(db) << c.name << ": " << db.error().text();
    std::string integrity;
    ASSERT_TRUE((*db)->queryOne(ctx(), "PRAGMA integrity_check", {}, [&](const Row& r) {
      integrity = r.text(0);
      return Status{};
    }));
    EXPECT_EQ("ok", integrity) << c.name;
    // Without syncs even the table may be gone.
    std::set<std::int64_t> present;
    auto rows = (*db)->query(ctx(), "SELECT id FROM t", {}, [&](const Row& r) {
      present.insert(r.i64(0));
      return Status{};
    });
    if (c.keepsAnswered) {
      ASSERT_TRUE(rows) << rows.error().text();
    }
    std::size_t lost = 0;
    for (auto id : answered) lost += present.contains(id) ? 0 : 1;
    if (c.keepsAnswered) {
      EXPECT_EQ(0u, lost) << c.name << ": " << lost << " of " << answered.size()
                          << " answered rows lost";
    } else {
      EXPECT_GT(lost, 0u) << c.name << ": the shim dropped nothing";
    }
  }
}

// A batch's COMMIT whose flush to disk fails (the disk reports an error) fails every unit
// of the batch; none of their work is there, and the writer goes on afterwards.
TEST_P(PowerCut, AFailedFlushFailsEveryUnitOfTheBatch) {
  using namespace power_cut_test;
  registerShim();
  const std::string file = std::filesystem::path(dsn()).parent_path().string() + "/flush.db";
  {
    // A long window: only "nobody waits any more" commits the batch.
    auto db = storage::SQLiteConnect(
        ctx(), "file:" + file + "?vfs=powercut&_journal_mode=WAL&_synchronous=FULL&_group_commit=60000");
    ASSERT_TRUE(db) << db.error().text();
    storage::Db& d = **db;
    ASSERT_TRUE(d.exec(ctx(), "CREATE TABLE t (id INTEGER PRIMARY KEY)"));
    auto insert = [&](storage::Conn& c, std::int64_t id) -> Status {
      auto r = c.exec(ctx(), "INSERT INTO t (id) VALUES (?)", {id});
      if (!r) return fail(r.error());
      return {};
    };
    auto holder = d.begin(ctx());
    ASSERT_TRUE(holder) << holder.error().text();
    ASSERT_TRUE(insert(**holder, 100));
    constexpr int kUnits = 4;
    std::vector<Status> results(kUnits);
    std::vector<std::thread> threads;
    for (int i = 0; i < kUnits; ++i) {
      threads.emplace_back([&, i] { results[i] = insert(d, i + 1); });
      ASSERT_TRUE(waitUntil([&] { return storage::SQLiteWriterStats(d)->waiting == i + 1; }));
    }
    failNextSync();
    auto st = (*holder)->commit();
    for (auto& t : threads) t.join();
    ASSERT_FALSE(st);
    EXPECT_NE(std::string::npos, st.error().text().find("disk I/O error")) << st.error().text();
    for (int i = 0; i < kUnits; ++i) {
      ASSERT_FALSE(results[i]) << "unit " << i;
      EXPECT_NE(std::string::npos, results[i].error().text().find("disk I/O error"))
          << results[i].error().text();
    }
    auto rows = [&] {
      std::int64_t n = -1;
      auto got = d.queryOne(ctx(), "SELECT COUNT(*) FROM t", {}, [&](const Row& r) {
        n = r.i64(0);
        return Status{};
      });
      return got ? n : -1;
    };
    EXPECT_EQ(0, rows());
    EXPECT_TRUE(insert(d, 9));
    EXPECT_EQ(1, rows());
  }
  restore();
}

INSTANTIATE_TEST_SUITE_P(Engines, PowerCut, testing::Values(storage::Engine::Sqlite), engineName);

}  // namespace
}  // namespace evenko::storage_test
