#include "app_harness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "app/app.hpp"
#include "app/config.hpp"
#include "log/log.hpp"
#include "storage/sqlite_db.hpp"

namespace evenko::fuzz {

namespace {

namespace bhttp = boost::beast::http;

// Shared cache: the harness opens a second connection to the same in-memory database
// to put the session in; the application keeps the database alive with its own.
constexpr std::string_view kDsn = "file:evenko-fuzz?mode=memory&cache=shared";

// The limits per client are raised far beyond what a run reaches within their windows,
// so that the handlers behind them stay reachable; the limiters still count.
constexpr std::string_view kConfig = R"(instance_id: "A1"
instance_type: offline
dsn: "file:evenko-fuzz?mode=memory&cache=shared"
log_level: warn
http_port: 0
public_base_url: "https://fair.example.org"
sync:
  sync_token: "sync-secret"
admin:
  login: "admin"
  password: "admin-secret"
  bcrypt_cost: 4
features:
  email_verification_enabled: false
vk:
  confirmation: "vk-confirm"
  secret: "vk-secret"
limits:
  failed_logins_per_minute: 1000000000
  verifications_per_hour: 1000000000
  unknown_ticket_codes_per_minute: 1000000000
)";

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "fuzz harness: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Ticket codes in order (…0001, …0002), so that the seeded ticket's code is known.
std::string countedDigits(std::size_t n) {
  static std::atomic<std::uint64_t> next{1};
  std::string digits = fmt::format("{:0{}d}", next++, n);
  return digits.substr(digits.size() - n);
}

}  // namespace

AppHarness& AppHarness::instance() {
  static AppHarness* harness = new AppHarness();  // lives until the process ends
  return *harness;
}

AppHarness::AppHarness() {
  // Spans are exported nowhere.
  for (const char* name : {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                           "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "OTEL_SDK_DISABLED"}) {
    ::unsetenv(name);
  }
  // An offline instance opens "app.log" in its working directory: a scratch directory,
  // left again at once.
  const auto cwd = std::filesystem::current_path();
  std::string dir = (std::filesystem::temp_directory_path() / "evenko-fuzz-XXXXXX").string();
  if (!::mkdtemp(dir.data())) die("mkdtemp failed");
  std::filesystem::current_path(dir);

  auto cfg = app::ConfigFromYaml(std::string(kConfig));
  if (!cfg) die("config: " + cfg.error().text());
  auto [app, st] = app::NewApp(Context::background(), std::move(*cfg),
                               app::Hooks{.ticketCodeDigits = countedDigits});
  if (!st) die("NewApp: " + st.error().text());
  app_ = std::move(app);
  root_ = app_->root();

  // Every record is still formatted (the request log is part of the path) but written
  // to standard output only, which goes nowhere: libFuzzer reports on standard error.
  if (auto logged = log::NewStructuredLog("debug"); !logged) die("log: " + logged.error().text());
  int devNull = ::open("/dev/null", O_WRONLY);
  if (devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) die("cannot silence standard output");
  ::close(devNull);
  std::filesystem::current_path(cwd);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  seed();
}

void AppHarness::seed() {
  const Context ctx = Context::background();
  auto db = storage::SQLiteConnect(ctx, kDsn);
  if (!db) die("open database: " + db.error().text());
  db_ = std::move(*db);
  repo_ = std::make_unique<storage::Repository>(*db_);
  auto admin = repo_->GetUserByLogin(ctx, "admin");
  if (!admin) die("admin: " + admin.error().text());
  adminId_ = admin->ID;
  restoreSession();
  struct Step {
    std::string_view method, target, body;
    int status;
  };
  const Step steps[] = {
      {"POST", "/api/events",
       R"({"name":"Fair","description":"Spring fair","series":"2030","is_active":true,)"
       R"("registration_enabled":true,"starts_at":"2030-05-01T10:00:00Z"})",
       201},
      {"POST", "/api/register-participant-manual",
       R"({"event_id":1,"first_name":"Anna","last_name":"Petrova","sur_name":"Ivanovna",)"
       R"("email":"anna@example.org","phone":"+7 999 000-00-00","age":30,"sex":"female",)"
       R"("children_count":1})",
       201},
      {"POST", "/api/car-events", R"({"name":"Cars","description":"Old cars","is_active":true})",
       201},
      {"POST", "/api/car-events/1/qrs?count=2", "", 201},
  };
  for (const Step& s : steps) {
    http::Response res = call(s.method, s.target, std::string(s.body));
    if (res.status() != s.status) {
      die(fmt::format("{} {}: {} {}", s.method, s.target, res.status(), res.body()));
    }
  }
}

void AppHarness::restoreSession() {
  const Context ctx = Context::background();
  if (repo_->GetSession(ctx, std::string(kSessionId))) return;
  storage::Session session{.ID = std::string(kSessionId),
                           .UserID = adminId_,
                           .ExpiresAt = SysTime(4102444800, 0),  // 2100-01-01
                           .CreatedAt = nowUtc()};
  if (auto st = repo_->CreateSession(ctx, session); !st) die("session: " + st.error().text());
}

http::Response AppHarness::call(std::string_view method, std::string_view target,
                                std::string body, std::string_view contentType) {
  http::RawRequest raw;
  raw.method_string(method);
  raw.target(target);
  raw.version(11);
  raw.set(bhttp::field::host, "fair.example.org");
  raw.set(bhttp::field::cookie, kSessionCookie);
  if (!body.empty()) raw.set(bhttp::field::content_type, contentType);
  raw.body() = std::move(body);
  raw.prepare_payload();
  return serve(std::move(raw));
}

http::Response AppHarness::serve(http::RawRequest raw, bool bodyTooLarge) {
  http::Request req(std::move(raw), std::string(kRemoteAddr), Context::background());
  req.setBodyTooLarge(bodyTooLarge);
  http::Response res;
  root_.handler(req, res);
  return res;
}

}  // namespace evenko::fuzz
