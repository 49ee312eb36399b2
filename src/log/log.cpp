#include "log/log.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/strings.hpp"
#include "core/timefmt.hpp"
#include "log/rotating_file.hpp"

namespace evenko::log {

namespace fs = std::filesystem;

namespace {

// Where records go once a structured log is installed: standard output, then the file.
class Output {
 public:
  explicit Output(std::unique_ptr<RotatingFile> file) : file_(std::move(file)) {}

  // One batch of whole lines. Only the writer (or a caller holding State::mu when there
  // is no writer) calls this, so batches never interleave.
  void write(std::string_view lines) {
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
    if (file_) (void)file_->write(lines);
  }

 private:
  std::unique_ptr<RotatingFile> file_;
};

// Records wait here, formatted, for the writer thread, which writes them in batches: when
// kBatchBytes have gathered or kWriterPeriod has passed. Beyond kMaxPendingBytes records
// are dropped and counted, and the writer says so in a record of its own.
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr std::size_t kMaxPendingBytes = 16 * 1024 * 1024;
constexpr auto kWriterPeriod = std::chrono::milliseconds(20);

struct State {
  std::mutex mu;
  std::condition_variable wake;     // the writer: a batch is due, a flush asked, stopping
  std::condition_variable written;  // flush(): the writer got further
  std::shared_ptr<Output> output;                // guarded by mu; null until installed
  std::vector<std::shared_ptr<Output>> retired;  // guarded by mu; open until exit
  std::function<void(std::string_view)> sink;    // guarded by mu
  std::string pending;                           // guarded by mu
  std::uint64_t queued = 0, done = 0;            // records, guarded by mu
  std::uint64_t dropped = 0;                     // guarded by mu
  bool flushAsked = false;                       // guarded by mu
  bool writerRunning = false, stopping = false;  // guarded by mu
  std::thread writer;

  std::mutex defaultMu;
  std::shared_ptr<const Logger> defaultLogger = std::make_shared<Logger>();  // guarded by defaultMu
};

// Never destroyed: threads may log while static destructors run at exit.
State& state() {
  static State* s = new State;
  return *s;
}

std::atomic<bool> gSinkOn{false};
std::atomic<std::uint64_t> gFormatted{0};
// Bumped whenever the default logger changes; threads keep a copy until it moves.
std::atomic<std::uint64_t> gDefaultGeneration{1};

std::atomic<int> gLevel{kInfo};
std::atomic<bool> gInstalled{false};

// A text in double quotes with Go-style escapes (the %q of error texts).
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t start = i;
      char32_t r = str::decodeRune(s, i);
      if (r == 0xFFFD && i - start == 1) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out.append(s.substr(start, i - start));
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// "+2", "-10" → offset; the error texts follow strconv.Atoi's.
Result<int> parseOffset(std::string_view s) {
  int v = 0;
  std::string_view digits = s.substr(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  bool wellFormed = !digits.empty() && std::isdigit(static_cast<unsigned char>(digits[0])) &&
                    end == digits.data() + digits.size();
  if (!wellFormed || ec == std::errc::invalid_argument) {
    return failMsg(fmt::format("strconv.Atoi: parsing {}: invalid syntax", quote(s)));
  }
  if (ec == std::errc::result_out_of_range) {
    return failMsg(fmt::format("strconv.Atoi: parsing {}: value out of range", quote(s)));
  }
  return s[0] == '-' ? -v : v;
}

Result<int> parseLevelWord(std::string_view s) {
  std::string_view name = s;
  int offset = 0;
  if (auto i = s.find_first_of("+-"); i != std::string_view::npos) {
    name = s.substr(0, i);
    auto off = parseOffset(s.substr(i));
    if (!off) return fail(off.error());
    offset = *off;
  }
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"debug", kDebug}, {"info", kInfo}, {"warn", kWarn}, {"error", kError}};
  for (const auto& [word, level] : kNames) {
    if (str::equalFoldAscii(name, word)) return level + offset;
  }
  return failMsg("unknown name");
}

// Creates dir and its missing parents with permissions 0755 (before the umask).
Status makeDirs(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failMsg(fmt::format("mkdir {}: {}", dir.string(), str::errnoText(ENOTDIR)));
  }
  if (fs::path parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto s = makeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
    return failMsg(fmt::format("mkdir {}: {}", dir.string(), str::errnoText(e)));
  }
  return {};
}

// The directory part of a file name, like filepath.Dir: "app.log" → ".", "a//b/x" → "a/b".
fs::path dirOf(const std::string& file) {
  fs::path dir = fs::path(file).parent_path().lexically_normal();
  if (dir.empty()) return ".";
  if (dir.string().size() > 1 && dir.string().ends_with('/')) {
    dir = dir.string().substr(0, dir.string().size() - 1);
  }
  return dir;
}

Result<std::unique_ptr<RotatingFile>> openLogFile(const std::string& file) {
  fs::path dir = dirOf(file);
  if (dir != ".") {
    if (auto s = makeDirs(dir); !s)
      return fail(wrap(s.error(), "create log directory {}", quote(dir.string())));
  }
  return RotatingFile::open(file);
}

void appendAttrs(std::string& out, const Attrs& attrs) {
  for (const auto& [key, value] : attrs) {
    out += ',';
    json::appendString(out, key);
    out += ':';
    json::encodeTo(out, value);
  }
}

// Appends the record's JSON line (without the line break) to out.
void appendJsonRecord(std::string& out, SysTime t, int level, std::string_view msg,
                      const Attrs& bound, const Attrs& call, const Context& ctx) {
  out += "{\"time\":";
  json::appendString(out, formatRFC3339Local(t));
  out += ",\"level\":";
  json::appendString(out, levelName(level));
  out += ",\"msg\":";
  json::appendString(out, msg);
  appendAttrs(out, bound);
  appendAttrs(out, call);
  appendAttrs(out, ctx.attrs());
  if (const SpanContext& span = ctx.span(); span.valid()) {
    out += ",\"trace_id\":\"" + span.traceIdHex() + "\",\"span_id\":\"" + span.spanIdHex() + "\"";
  }
  out += '}';
}

// "2006/01/02 15:04:05 " in local time: the prefix of plain lines.
std::string plainPrefix(SysTime t) {
  auto secs = static_cast<std::time_t>(t.unixSeconds());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The text form used before a structured log is installed: "<prefix>LEVEL msg k=v ...".
std::string textRecord(SysTime t, int level, std::string_view msg, const Attrs& bound,
                       const Attrs& call, const Context& ctx) {
  std::string out = plainPrefix(t) + levelName(level) + " " + std::string(msg);
  for (const Attrs* list : {&bound, &call}) {
    for (const auto& [key, value] : *list) out += " " + key + "=" + json::encode(value);
  }
  for (const auto& [key, value] : ctx.attrs()) out += " " + key + "=" + json::encode(value);
  return out + "\n";
}

// The writer thread: takes what has gathered and writes it to the output in one batch.
void writerLoop() {
  State& st = state();
  std::unique_lock lk(st.mu);
  for (;;) {
    st.wake.wait_for(lk, kWriterPeriod, [&] {
      return st.stopping || st.flushAsked || st.pending.size() >= kBatchBytes;
    });
    st.flushAsked = false;
    if (st.pending.empty() && st.dropped == 0) {
      if (st.stopping) break;
      continue;
    }
    std::string batch;
    batch.swap(st.pending);
    st.pending.reserve(kBatchBytes);
    const std::uint64_t upTo = st.queued;
    const std::uint64_t dropped = std::exchange(st.dropped, 0);
    std::shared_ptr<Output> out = st.output;
    lk.unlock();
    if (dropped > 0) {
      std::string line;
      appendJsonRecord(line, nowUtc(), kWarn, "log records dropped", {},
                       {{"dropped", dropped}}, Context::background());
      line += '\n';
      batch.insert(0, line);
    }
    if (out) out->write(batch);
    lk.lock();
    st.done = upTo;
    st.written.notify_all();
  }
  st.writerRunning = false;
  st.written.notify_all();
}

// At exit: what was logged is written, then the writer ends. Later records are written
// directly.
void stopWriter() {
  State& st = state();
  {
    std::lock_guard lk(st.mu);
    if (!st.writerRunning) return;
    st.stopping = true;
  }
  st.wake.notify_all();
  if (st.writer.joinable()) st.writer.join();
}

// Requires st.mu. Starts the writer once.
void startWriterLocked(State& st) {
  if (st.writerRunning || st.stopping) return;
  st.writerRunning = true;
  st.writer = std::thread(writerLoop);
  std::atexit(stopWriter);
}

// Hands one formatted line (without its break) to the output.
void emit(std::string& line) {
  State& st = state();
  bool kick = false;
  {
    std::lock_guard lk(st.mu);
    if (gSinkOn.load(std::memory_order_relaxed) && st.sink) st.sink(line);
    line += '\n';
    if (!st.writerRunning) {
      // Before the writer starts and after it ended at exit: written here.
      if (st.output) st.output->write(line);
      return;
    }
    if (st.pending.size() + line.size() > kMaxPendingBytes) {
      ++st.dropped;
      return;
    }
    st.pending += line;
    ++st.queued;
    kick = st.pending.size() >= kBatchBytes && st.pending.size() - line.size() < kBatchBytes;
  }
  if (kick) st.wake.notify_one();
}

}  // namespace

Result<int> parseLevel(std::string_view text) {
  auto level = parseLevelWord(text);
  if (level) return level;
  Error e = wrap(level.error(), "slog: level string {}", quote(text));
  return fail(wrap(e, "unmarshal log level {}", quote(text)));
}

std::string levelName(int level) {
  auto name = [](std::string_view base, int offset) {
    return offset == 0 ? std::string(base) : fmt::format("{}{:+d}", base, offset);
  };
  if (level < kInfo) return name("DEBUG", level - kDebug);
  if (level < kWarn) return name("INFO", level - kInfo);
  if (level < kError) return name("WARN", level - kWarn);
  return name("ERROR", level - kError);
}

void setLevel(int level) { gLevel.store(level); }
int currentLevel() { return gLevel.load(); }

Status NewStructuredLog(std::string_view level, const std::string& logFile) {
  auto parsed = parseLevel(level);
  if (!parsed) return fail(parsed.error());
  std::unique_ptr<RotatingFile> file;
  if (!logFile.empty()) {
    auto opened = openLogFile(logFile);
    if (!opened) return fail(opened.error());
    file = std::move(*opened);
  }

  flush();  // what the previous output was given is written there
  State& st = state();
  {
    std::lock_guard l(st.mu);
    if (st.output) st.retired.push_back(std::move(st.output));
    st.output = std::make_shared<Output>(std::move(file));
    gLevel.store(*parsed);
    gInstalled.store(true);
    startWriterLocked(st);
  }
  setDefaultAttrs({});
  return {};
}

Logger Logger::with(Attrs attrs) const {
  Attrs all = bound_;
  for (auto& a : attrs) all.push_back(std::move(a));
  return Logger(std::move(all));
}

bool Logger::enabled(int level) const { return level >= gLevel.load(std::memory_order_relaxed); }

void Logger::log(int level, const Context& ctx, std::string_view msg, Attrs attrs) const {
  if (!enabled(level)) return;
  SysTime now = nowUtc();
  gFormatted.fetch_add(1, std::memory_order_relaxed);
  if (!gInstalled.load()) {
    std::string json;
    appendJsonRecord(json, now, level, msg, bound_, attrs, ctx);
    std::string text = textRecord(now, level, msg, bound_, attrs, ctx);
    State& st = state();
    std::lock_guard l(st.mu);
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (st.sink) st.sink(json);
    return;
  }
  // Formatted into this thread's buffer; the writer thread does the writing.
  thread_local std::string line;
  line.clear();
  appendJsonRecord(line, now, level, msg, bound_, attrs, ctx);
  emit(line);
  if (line.capacity() > 64 * 1024) std::string().swap(line);  // one huge record
}

void Logger::debug(const Context& ctx, std::string_view msg, Attrs attrs) const {
  log(kDebug, ctx, msg, std::move(attrs));
}
void Logger::info(const Context& ctx, std::string_view msg, Attrs attrs) const {
  log(kInfo, ctx, msg, std::move(attrs));
}
void Logger::warn(const Context& ctx, std::string_view msg, Attrs attrs) const {
  log(kWarn, ctx, msg, std::move(attrs));
}
void Logger::error(const Context& ctx, std::string_view msg, Attrs attrs) const {
  log(kError, ctx, msg, std::move(attrs));
}

namespace {

// The default logger as this thread last saw it: no lock and no copy of its attributes
// per record, only a check that it has not changed.
const Logger& currentDefault() {
  thread_local std::shared_ptr<const Logger> cached;
  thread_local std::uint64_t generation = 0;
  std::uint64_t now = gDefaultGeneration.load(std::memory_order_acquire);
  if (generation != now || !cached) {
    State& st = state();
    std::lock_guard l(st.defaultMu);
    cached = st.defaultLogger;
    generation = gDefaultGeneration.load(std::memory_order_relaxed);
  }
  return *cached;
}

void logDefault(int level, const Context& ctx, std::string_view msg, Attrs attrs) {
  if (!enabled(level)) return;  // before anything is copied
  currentDefault().log(level, ctx, msg, std::move(attrs));
}

}  // namespace

bool enabled(int level) { return level >= gLevel.load(std::memory_order_relaxed); }

Logger defaultLogger() { return currentDefault(); }

void setDefaultAttrs(Attrs attrs) {
  State& st = state();
  std::lock_guard l(st.defaultMu);
  st.defaultLogger = std::make_shared<const Logger>(std::move(attrs));
  gDefaultGeneration.fetch_add(1, std::memory_order_release);
}

void debug(const Context& ctx, std::string_view msg, Attrs attrs) {
  logDefault(kDebug, ctx, msg, std::move(attrs));
}
void info(const Context& ctx, std::string_view msg, Attrs attrs) {
  logDefault(kInfo, ctx, msg, std::move(attrs));
}
void warn(const Context& ctx, std::string_view msg, Attrs attrs) {
  logDefault(kWarn, ctx, msg, std::move(attrs));
}
void error(const Context& ctx, std::string_view msg, Attrs attrs) {
  logDefault(kError, ctx, msg, std::move(attrs));
}

void flush() {
  State& st = state();
  std::unique_lock lk(st.mu);
  if (!st.writerRunning) return;
  const std::uint64_t target = st.queued;
  st.flushAsked = true;
  st.wake.notify_all();
  st.written.wait(lk, [&] { return st.done >= target || !st.writerRunning; });
}

std::uint64_t formattedRecords() { return gFormatted.load(std::memory_order_relaxed); }

void plain(std::string_view line) {
  if (gInstalled.load()) {
    info(Context::background(), line);
    return;
  }
  std::string text = plainPrefix(nowUtc()) + std::string(line) + "\n";
  State& st = state();
  std::lock_guard l(st.mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void fatal(std::string_view line) {
  plain(line);
  flush();
  {
    // The file is written unbuffered; only the standard streams need flushing.
    std::lock_guard l(state().mu);
    std::fflush(stdout);
    std::fflush(stderr);
  }
  std::_Exit(1);
}

void setTestSink(std::function<void(std::string_view line)> sink) {
  State& st = state();
  std::lock_guard l(st.mu);
  gSinkOn.store(static_cast<bool>(sink));
  st.sink = std::move(sink);
}

}  // namespace evenko::log
