#include "log/log.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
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

  // Callers serialise writes (State::writeMu).
  void write(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (file_) (void)file_->write(line);
  }

 private:
  std::unique_ptr<RotatingFile> file_;
};

struct State {
  std::mutex writeMu;
  std::shared_ptr<Output> output;                // guarded by writeMu; null until installed
  std::vector<std::shared_ptr<Output>> retired;  // guarded by writeMu; open until exit
  std::function<void(std::string_view)> sink;    // guarded by writeMu

  std::mutex defaultMu;
  Logger defaultLogger;  // guarded by defaultMu
};

// Never destroyed: threads may log while static destructors run at exit.
State& state() {
  static State* s = new State;
  return *s;
}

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

std::string jsonRecord(SysTime t, int level, std::string_view msg, const Attrs& bound,
                       const Attrs& call, const Context& ctx) {
  std::string out = "{\"time\":";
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
  return out;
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

  State& st = state();
  {
    std::lock_guard l(st.writeMu);
    if (st.output) st.retired.push_back(std::move(st.output));
    st.output = std::make_shared<Output>(std::move(file));
    gLevel.store(*parsed);
    gInstalled.store(true);
  }
  std::lock_guard l(st.defaultMu);
  st.defaultLogger = Logger();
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
  State& st = state();
  std::string json = jsonRecord(now, level, msg, bound_, attrs, ctx);
  std::string text = gInstalled.load() ? "" : textRecord(now, level, msg, bound_, attrs, ctx);

  std::lock_guard l(st.writeMu);
  if (st.output) {
    json += '\n';
    st.output->write(json);
    json.pop_back();
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  if (st.sink) st.sink(json);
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

Logger defaultLogger() {
  State& st = state();
  std::lock_guard l(st.defaultMu);
  return st.defaultLogger;
}

void setDefaultAttrs(Attrs attrs) {
  State& st = state();
  std::lock_guard l(st.defaultMu);
  st.defaultLogger = Logger(std::move(attrs));
}

void debug(const Context& ctx, std::string_view msg, Attrs attrs) {
  defaultLogger().debug(ctx, msg, std::move(attrs));
}
void info(const Context& ctx, std::string_view msg, Attrs attrs) {
  defaultLogger().info(ctx, msg, std::move(attrs));
}
void warn(const Context& ctx, std::string_view msg, Attrs attrs) {
  defaultLogger().warn(ctx, msg, std::move(attrs));
}
void error(const Context& ctx, std::string_view msg, Attrs attrs) {
  defaultLogger().error(ctx, msg, std::move(attrs));
}

void plain(std::string_view line) {
  if (gInstalled.load()) {
    info(Context::background(), line);
    return;
  }
  std::string text = plainPrefix(nowUtc()) + std::string(line) + "\n";
  State& st = state();
  std::lock_guard l(st.writeMu);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void fatal(std::string_view line) {
  plain(line);
  {
    // The file is written unbuffered; only the standard streams need flushing.
    std::lock_guard l(state().writeMu);
    std::fflush(stdout);
    std::fflush(stderr);
  }
  std::_Exit(1);
}

void setTestSink(std::function<void(std::string_view line)> sink) {
  State& st = state();
  std::lock_guard l(st.writeMu);
  st.sink = std::move(sink);
}

}  // namespace evenko::log
