#include "app/app.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api/router.hpp"
#include "app/version.hpp"
#include "http/server.hpp"
#include "jobs/job_runner.hpp"
#include "log/log.hpp"
#include "service/auth_service.hpp"
#include "service/gate_pass_service.hpp"
#include "service/live_feed.hpp"
#include "service/barcode_service.hpp"
#include "service/car_event_service.hpp"
#include "service/draw_service.hpp"
#include "service/event_service.hpp"
#include "mail/smtp_client.hpp"
#include "service/mail_service.hpp"
#include "service/sync_service.hpp"
#include "service/verification_service.hpp"
#include "storage/db.hpp"
#include "storage/limit_counts.hpp"
#include "storage/migrations.hpp"
#include "storage/pg_listener.hpp"
#include "storage/pg_pool.hpp"
#include "storage/repo.hpp"
#include "storage/sqlite_db.hpp"
#include "telemetry/telemetry.hpp"
#include "tls/server_certificate.hpp"
#include "ws/hub.hpp"

namespace evenko::app {

using namespace std::chrono_literals;

namespace {
constexpr auto kDrain = 5s;
// How often the box looks whether its addresses changed (a DHCP lease arriving late).
constexpr auto kAddressCheck = 60s;
}  // namespace

// Everything NewApp acquires, in the order it is built (and released in reverse).
class AppParts {
 public:
  std::shared_ptr<storage::Db> db;
  std::unique_ptr<storage::Repo> repo;
  // The online servers' shared counts of the per-client limits (null offline: in memory).
  std::unique_ptr<http::CounterStore> limitCounts;
  // Reads through repo: declared after it, so it is gone first.
  telemetry::ObservableRegistration eventGauge;
  // Before the services that broadcast through it, so it outlives them.
  std::unique_ptr<ws::Hub> hub;
  // Online: the other replicas' messages (and this one's) into the hub; after the hub, so
  // it is stopped first.
  std::unique_ptr<storage::PgListener> listener;
  // Where the services send live messages: the hub (offline) or NOTIFY (online).
  std::unique_ptr<service::LiveFeed> liveFeed;
  std::unique_ptr<service::BarcodeService> barcodes;
  std::unique_ptr<service::EventService> events;
  std::unique_ptr<service::VerificationService> verification;
  std::unique_ptr<mail::Client> mailClient;
  std::unique_ptr<service::MailService> mail;
  std::unique_ptr<service::DrawService> draw;
  std::unique_ptr<service::CarEventService> cars;
  std::unique_ptr<service::SyncService> sync;
  std::unique_ptr<service::GatePassService> gatePasses;
  std::unique_ptr<service::AuthService> auth;
  std::shared_ptr<jobs::Service> jobs;
  // HTTPS only; its handlers' reads outlive the server, its watcher is stopped first.
  std::unique_ptr<tls::ServerCertificate> certificate;
  http::Root root;  // a copy of what the server runs
  std::unique_ptr<http::Server> server;
  std::function<void(int)> onServing;
};

App::App(Config cfg, Hooks hooks)
    : cfg_(std::move(cfg)), hooks_(std::move(hooks)), parts_(std::make_unique<AppParts>()) {}

// The hub's connections run on the HTTP server's I/O threads: they go before the server
// even when Close was not called.
App::~App() {
  if (parts_->certificate) parts_->certificate->stopWatching();
  if (parts_->listener) parts_->listener->Stop();
  if (parts_->hub) parts_->hub->CloseAll();
}

void App::registerCleanup(std::function<Status()> fn) { cleanups_.push_back(std::move(fn)); }

void App::onServing(std::function<void(int port)> fn) { parts_->onServing = std::move(fn); }

http::Root App::root() const { return parts_->root; }

int App::boundPort() const { return parts_->server ? parts_->server->port() : 0; }

static api::Settings handlerSettings(const Config& cfg) {
  api::Settings s;
  s.httpPort = cfg.http_port;
  s.httpsPort = cfg.https_port;
  s.instanceID = cfg.instance_id;
  s.instanceType = cfg.instance_type.str();
  s.session.maxAge = cfg.session.max_age;
  s.session.secure = cfg.session.secure;
  s.session.httpOnly = cfg.session.http_only;
  s.session.domain = cfg.session.domain;
  s.emailVerificationEnabled = cfg.features.emailVerificationEnabled();
  s.networkInterface = cfg.network_interface;
  s.networkInterfaceSchema = cfg.network_interface_schema;
  s.publicBaseURL = cfg.public_base_url;
  s.syncToken = cfg.sync.sync_token;
  s.corsAllowedOrigins = cfg.cors.allowed_origins;
  s.vkConfirmation = cfg.vk.confirmation;
  s.vkSecret = cfg.vk.secret;
  s.trustedProxies = cfg.trusted_proxies;
  // Zero (a record that skipped Validate) keeps the handler's defaults.
  const auto& l = cfg.limits;
  if (l.failed_logins_per_minute > 0) s.failedLoginsPerMinute = l.failed_logins_per_minute;
  if (l.verification_interval > 0ns) s.verificationInterval = l.verification_interval;
  if (l.verifications_per_hour > 0) s.verificationsPerHour = l.verifications_per_hour;
  if (l.unknown_ticket_codes_per_minute > 0) {
    s.unknownTicketCodesPerMinute = l.unknown_ticket_codes_per_minute;
  }
  return s;
}

namespace {

// The per-client limits counted in the database that every replica of the online
// instance shares.
class SharedLimitCounts : public http::CounterStore {
 public:
  explicit SharedLimitCounts(storage::Db& db) : counts_(db) {}
  Result<Taken> take(const Context& ctx, std::string_view key, int limit,
                     Duration window) override {
    auto t = counts_.take(ctx, key, limit, window);
    if (!t) return fail(t.error());
    return Taken{.counted = t->counted, .left = t->left};
  }
  Status giveBack(const Context& ctx, std::string_view key) override {
    return counts_.giveBack(ctx, key);
  }

 private:
  storage::LimitCounts counts_;
};

}  // namespace

// The database by instance type, migrated to the newest schema.
Status openStorage(App& app, const Context& ctx) {
  const Config& cfg = app.config();
  AppParts& parts = *app.parts_;
  if (cfg.instance_type.IsOnline()) {
    int maxConns = cfg.pg_max_conns <= 0 ? 20 : cfg.pg_max_conns;
    auto db = storage::PostgresConnect(ctx, cfg.dsn, maxConns);
    if (!db) return fail(wrap(db.error(), "connect to Postgres"));
    parts.db = std::shared_ptr<storage::Db>(std::move(*db));
    app.registerCleanup([db = parts.db] {
      db->close();
      return Status{};
    });
    log::info(ctx, "connected to postgres");
    if (auto st = storage::UpPostgresMigrations(ctx, cfg.dsn); !st) {
      return fail(wrap(st.error(), "apply Postgres migrations"));
    }
    log::info(ctx, "migrations applied OK");
    parts.repo = std::make_unique<storage::PgRepository>(*parts.db);
    parts.limitCounts = std::make_unique<SharedLimitCounts>(*parts.db);
    return {};
  }
  auto db = storage::SQLiteConnect(ctx, cfg.dsn);
  if (!db) return fail(wrap(db.error(), "connect to SQLite"));
  parts.db = std::shared_ptr<storage::Db>(std::move(*db));
  app.registerCleanup([db = parts.db] {
    db->close();
    return Status{};
  });
  log::info(ctx, "connected to sqlite");
  if (auto st = storage::UpSqliteMigrations(ctx, *parts.db); !st) {
    return fail(wrap(st.error(), "apply SQLite migrations"));
  }
  log::info(ctx, "migrations applied OK");
  parts.repo = std::make_unique<storage::Repository>(*parts.db);
  return {};
}

// Where the box keeps the certificate it makes: tls.dir, else beside the SQLite database,
// else beside the configuration file.
static std::filesystem::path tlsDir(const Config& cfg) {
  if (!cfg.tls.dir.empty()) return cfg.tls.dir;
  if (cfg.instance_type.IsOffline()) {
    std::string_view file = cfg.dsn;
    file = file.substr(0, file.find('?'));
    if (file.starts_with("file:")) {
      file.remove_prefix(5);
      if (file.starts_with("///")) file.remove_prefix(2);  // file:///abs/path
    }
    const bool memory = file.empty() || file == ":memory:" || file.starts_with(":memory:");
    if (!memory) {
      auto dir = std::filesystem::path(file).parent_path();
      return dir.empty() ? std::filesystem::path(".") : dir;
    }
  }
  return cfg.config_dir.empty() ? std::filesystem::path(".")
                                : std::filesystem::path(cfg.config_dir);
}

// The HTTPS certificate, given or the box's own, when HTTPS is on.
static Status openCertificate(const Config& cfg, AppParts& parts) {
  if (cfg.https_port <= 0) return {};
  auto cert = tls::ServerCertificate::open(tls::CertificateOptions{
      .certFile = cfg.tls.cert_file, .keyFile = cfg.tls.key_file, .dir = tlsDir(cfg)});
  if (!cert) return fail(wrap(cert.error(), "tls"));
  parts.certificate = std::move(*cert);
  return {};
}

static service::MailSettings mailSettings(const EmailConfig& e) {
  service::MailSettings s;
  s.emailsPerMinute = e.emails_per_minute == 0 ? 30 : e.emails_per_minute;
  s.retryMaxAttempts = e.retry_max_attempts == 0 ? 3 : e.retry_max_attempts;
  s.retryDelay = e.retry_delay.count() == 0 ? std::chrono::nanoseconds(30s) : e.retry_delay;
  s.claimTimeout = e.claim_timeout.count() == 0 ? std::chrono::nanoseconds(10min) : e.claim_timeout;
  return s;
}

// The services over the one repository.
static Status buildServices(const Config& cfg, const Hooks& hooks, AppParts& parts) {
  parts.barcodes = std::make_unique<service::BarcodeService>(cfg.instance_id, *parts.repo,
                                                             hooks.ticketCodeDigits);
  // A venue that syncs takes its events from the online instance: an event made here
  // would collide with an online id.
  const bool venueSyncs = cfg.instance_type.IsOffline() && cfg.sync.enabled;
  parts.events = std::make_unique<service::EventService>(*parts.repo, *parts.barcodes,
                                                         !venueSyncs);
  parts.verification = std::make_unique<service::VerificationService>(
      static_cast<storage::VerificationRepository&>(*parts.repo), service::kVerificationCodeLength,
      service::kVerificationLifetime);
  parts.mailClient = std::make_unique<mail::Client>(mail::Config{.Host = cfg.email.host,
                                                                 .Port = cfg.email.port,
                                                                 .Username = cfg.email.username,
                                                                 .Password = cfg.email.password,
                                                                 .SenderName = cfg.email.sender_name,
                                                                 .FromEmail = cfg.email.from_email,
                                                                 .CaFile = {},
                                                                 .ImplicitTls = {}});
  auto mailService = service::MailService::New(*parts.mailClient, *parts.repo, *parts.verification,
                                               *parts.barcodes, mailSettings(cfg.email));
  if (!mailService) return fail(wrap(mailService.error(), "init mail service"));
  parts.mail = std::move(*mailService);
  ws::HubOptions hubOptions;
  if (cfg.http.screen_send_queue > 0) {
    hubOptions.sendQueue = static_cast<std::size_t>(cfg.http.screen_send_queue);
  }
  parts.hub = std::make_unique<ws::Hub>(hubOptions);  // its loop runs from here on
  // Replicas of an online instance share the database, not their screens: each message
  // goes through PostgreSQL to every replica's hub (startLiveListener).
  parts.liveFeed = cfg.instance_type.IsOnline() ? service::NewNotifyFeed(*parts.repo)
                                                : service::NewHubFeed(*parts.hub);
  parts.draw =
      std::make_unique<service::DrawService>(*parts.repo, parts.liveFeed.get(), cfg.instance_id);
  parts.cars = std::make_unique<service::CarEventService>(*parts.repo, parts.liveFeed.get(),
                                                          cfg.instance_id);
  parts.sync = std::make_unique<service::SyncService>(
      *parts.repo, service::SyncConfig{.InstanceID = cfg.instance_id,
                                       .InstanceType = cfg.instance_type.str(),
                                       .RemoteURL = cfg.sync.remote_url,
                                       .SyncToken = cfg.sync.sync_token,
                                       .HTTPTimeout = cfg.sync.http_timeout,
                                       .Periodic = cfg.instance_type.IsOffline() &&
                                                   cfg.sync.enabled && cfg.jobs.sync_data.enabled,
                                       .Interval = cfg.jobs.sync_data.interval});
  if (cfg.instance_type.IsOffline()) {
    // The link's last known state, and the clock correction of a box without a network
    // clock, from before a restart.
    if (auto st = parts.sync->Restore(Context::background()); !st) {
      log::warn(Context::background(), "sync status not restored", {{"error", st.error().text()}});
    }
  }
  auto sessionLifetime = cfg.session.max_age.count() == 0
                             ? std::chrono::nanoseconds(service::kDefaultSessionLifetime)
                             : cfg.session.max_age;
  parts.auth = std::make_unique<service::AuthService>(
      static_cast<storage::AuthRepository&>(*parts.repo), sessionLifetime,
      cfg.admin.bcrypt_cost == 0 ? service::kBcryptCost : cfg.admin.bcrypt_cost);
  parts.gatePasses = std::make_unique<service::GatePassService>(*parts.repo);
  parts.auth->setGatePasses(parts.gatePasses.get());
  return {};
}

// Online: the live messages of every replica, this one's included, reach this replica's
// screens through LISTEN on a connection of its own. After a gap in listening the screens
// are closed, so that they reconnect and reread what they may have missed.
static Status startLiveListener(const Context& ctx, const Config& cfg, AppParts& parts) {
  ws::Hub* hub = parts.hub.get();
  auto listener = storage::PgListener::Start(
      ctx, cfg.dsn, std::string(service::kLiveChannel),
      storage::PgListenerHooks{
          .onMessage = [hub](std::string payload) { hub->BroadcastEncoded(std::move(payload)); },
          .onResumed = [hub] { hub->CloseClients(); }});
  if (!listener) return fail(wrap(listener.error(), "start live listener"));
  parts.listener = std::move(*listener);
  return {};
}

// The configured administrator exists and has the configured password, at every start.
static Status bootstrapAdmin(const Context& ctx, const Config& cfg, service::AuthService& auth) {
  log::info(ctx, "bootstrapping admin user", {{"login", cfg.admin.login}});
  if (auto st = auth.CreateOrUpdateAdmin(ctx, cfg.admin.login, cfg.admin.password); !st) {
    return fail(wrap(st.error(), "bootstrap admin user"));
  }
  log::info(ctx, "admin user initialized successfully");
  return {};
}

Status buildApp(App& app, const Context& ctx) {
  const Config& cfg = app.cfg_;
  AppParts& parts = *app.parts_;

  auto logged = log::NewStructuredLog(cfg.log_level, cfg.instance_type.IsOnline() ? "" : "app.log");
  if (!logged) return fail(wrap(logged.error(), "init logger"));
  log::setDefaultAttrs({{"instance_id", cfg.instance_id},
                        {"instance_type", cfg.instance_type.str()},
                        {"commit_sha", version::CommitSHA},
                        {"version", version::Version},
                        {"build_time", version::BuildTime}});

  auto [shutdownTelemetry, telemetryStatus] =
      telemetry::SetupOTelSDK(ctx, telemetry::SetupOptions{.version = version::Version});
  // The run context is already cancelled when the cleanups run after a stop; the last
  // flush gets a few seconds of its own so that the final spans and metrics are not lost.
  app.registerCleanup([shutdown = shutdownTelemetry] {
    auto [flushCtx, cancel] = Context::background().with_timeout(std::chrono::seconds(5));
    auto st = shutdown(flushCtx);
    cancel();
    return st;
  });
  if (!telemetryStatus) return fail(wrap(telemetryStatus.error(), "setup telemetry"));

  log::info(ctx, "connecting to database...");
  if (auto st = openStorage(app, ctx); !st) return st;

  if (auto st = buildServices(cfg, app.hooks_, parts); !st) return st;
  // Open screens do not keep the process alive: their connections are closed while the
  // HTTP server that carries them still runs.
  app.registerCleanup([hub = parts.hub.get()] {
    hub->CloseAll();
    return Status{};
  });
  if (cfg.instance_type.IsOnline()) {
    if (auto st = startLiveListener(ctx, cfg, parts); !st) return st;
    // Registered after the hub's: it runs before it, so nothing reaches a closed hub.
    app.registerCleanup([listener = parts.listener.get()] {
      listener->Stop();
      return Status{};
    });
  }
  if (auto st = bootstrapAdmin(ctx, cfg, *parts.auth); !st) return st;
  parts.eventGauge = service::registerEventMetrics(ctx, *parts.repo);
  // The gauge reads the database: it goes before the database is released.
  app.registerCleanup([&parts] {
    parts.eventGauge.reset();
    return Status{};
  });

  parts.jobs = std::make_shared<jobs::Service>(ctx);
  app.registerCleanup([jobs = parts.jobs] {
    jobs->Close();
    return Status{};
  });
  const auto& barcodeJob = cfg.jobs.send_barcode_emails;
  parts.jobs->TryRegisterJob(
      barcodeJob.enabled, barcodeJob.name, barcodeJob.interval,
      [mail = parts.mail.get()](const Context& c) { return mail->SendBarcodeEmails(c); },
      jobs::WithTimeout(barcodeJob.timeout));
  const auto& verificationJob = cfg.jobs.send_verification_emails;
  parts.jobs->TryRegisterJob(
      verificationJob.enabled, verificationJob.name, verificationJob.interval,
      [mail = parts.mail.get()](const Context& c) { return mail->SendVerificationEmails(c); },
      jobs::WithTimeout(verificationJob.timeout));
  const auto& cleanupJob = cfg.jobs.cleanup_sessions;
  parts.jobs->TryRegisterJob(
      cleanupJob.enabled, cleanupJob.name, cleanupJob.interval,
      [repo = parts.repo.get()](const Context& c) { return repo->CleanupExpiredSessions(c); },
      jobs::WithTimeout(cleanupJob.timeout > 0ns ? cleanupJob.timeout : jobs::kDefaultTimeout));
  if (cfg.instance_type.IsOffline() && cfg.sync.enabled) {
    const auto& syncJob = cfg.jobs.sync_data;
    parts.jobs->TryRegisterJob(syncJob.enabled, syncJob.name, syncJob.interval,
                               [sync = parts.sync.get()](const Context& c) { return sync->Run(c); });
  }

  if (auto st = openCertificate(cfg, parts); !st) return st;
  api::Services services{.auth = parts.auth.get(),
                         .events = parts.events.get(),
                         .verification = parts.verification.get(),
                         .barcodes = parts.barcodes.get(),
                         .hub = parts.hub.get(),
                         .certificate = parts.certificate.get(),
                         .draw = parts.draw.get(),
                         .sync = parts.sync.get(),
                         .cars = parts.cars.get(),
                         .gatePasses = parts.gatePasses.get(),
                         .limitCounts = parts.limitCounts.get()};
  // Every bound falls back on the server's own default when the record skipped Validate.
  const HttpConfig& h = cfg.http;
  api::RouteLimits routeLimits;
  if (h.max_body_bytes > 0) routeLimits.bodyLimit = static_cast<std::size_t>(h.max_body_bytes);
  auto router = api::NewRouter(api::Handler(handlerSettings(cfg), services), parts.auth.get(),
                               routeLimits);
  http::ServerOptions opts;
  opts.port = cfg.http_port;
  if (cfg.https_port > 0) opts.tlsPort = cfg.https_port;
  auto set = [](auto& field, auto value) {
    if (value > decltype(value){}) field = value;
  };
  set(opts.readHeaderTimeout, h.read_header_timeout);
  set(opts.readTimeout, h.read_timeout);
  set(opts.idleTimeout, h.idle_timeout);
  set(opts.writeTimeout, h.write_timeout);
  if (h.max_header_bytes > 0) opts.headerLimit = static_cast<std::size_t>(h.max_header_bytes);
  if (h.max_connections > 0) opts.maxConnections = static_cast<std::size_t>(h.max_connections);
  if (h.max_queued_requests > 0) {
    opts.maxQueuedRequests = static_cast<std::size_t>(h.max_queued_requests);
  }
  // Workers beyond what the database can serve at once only wait for a connection, and
  // more workers than the cores keep busy only take turns: a worker that the system
  // preempts while it holds a connection (the SQLite writer above all) makes the others
  // wait with it. One per connection, at most two per core (at least 4), at most 16.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  opts.workers = std::min({16, parts.db->connections(), std::max(4, 2 * cores)});
  // One I/O thread per core: they never wait, so more would only take turns.
  opts.ioThreads = cores;
  parts.root = router;
  parts.server = std::make_unique<http::Server>(opts, std::move(router));
  if (parts.certificate) {
    auto state = parts.certificate->current();
    if (auto st = parts.server->setTlsCertificate(state->chainPem, state->keyPem); !st) {
      return fail(wrap(st.error(), "tls"));
    }
    // A new address (a DHCP lease after start) gets a certificate naming it; connections
    // made from then on present it.
    parts.certificate->watch(kAddressCheck, [server = parts.server.get()](
                                                const tls::CertificateState& s) {
      if (auto st = server->setTlsCertificate(s.chainPem, s.keyPem); !st) {
        log::error(Context::background(), "tls certificate not taken",
                   {{"error", log::errValue(st.error())}});
      }
    });
    app.registerCleanup([cert = parts.certificate.get()] {
      cert->stopWatching();
      return Status{};
    });
  }
  return {};
}

std::pair<std::unique_ptr<App>, Status> NewApp(const Context& ctx, Config cfg, Hooks hooks) {
  auto app = std::make_unique<App>(std::move(cfg), std::move(hooks));
  Status st = buildApp(*app, ctx);
  return {std::move(app), std::move(st)};
}

Status App::Run(const Context& ctx) {
  http::Server& server = *parts_->server;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> serverError;
  bool serverEnded = false;
  bool canceled = false;

  std::thread serverTask([&] {
    log::info(ctx, fmt::format("http server listening at :{}", cfg_.http_port));
    Status st = server.listen();
    if (st && parts_->certificate) {
      auto cert = parts_->certificate->current();
      log::info(ctx, "HTTPS listening",
                {{"address", fmt::format(":{}", server.tlsPort())},
                 {"fingerprint", cert->fingerprint},
                 {"local_authority", cert->authority}});
    }
    if (st && parts_->onServing) parts_->onServing(server.port());
    if (st) st = server.serve();
    std::lock_guard l(mu);
    if (!st) serverError = wrap(st.error(), "run http server");
    serverEnded = true;
    cv.notify_all();
  });
  parts_->jobs->Start();

  auto reg = ctx.on_cancel([&] {
    std::lock_guard l(mu);
    canceled = true;
    cv.notify_all();
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return canceled || serverError.has_value() || serverEnded; });
  if (serverError && !canceled) {
    Error e = *serverError;
    l.unlock();
    serverTask.join();
    return fail(e);
  }
  l.unlock();
  log::info(ctx, "shutdown signal received");
  if (auto st = server.shutdown(kDrain); !st) {
    log::error(ctx, "http server shutdown error", {{"error", st.error().text()}});
  }
  serverTask.join();
  return {};
}

void App::Close() {
  auto ctx = Context::background();
  log::info(ctx, "running Close");
  for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) {
    if (auto st = (*it)(); !st) log::error(ctx, "Close error", {{"error", st.error().text()}});
  }
  cleanups_.clear();
}

}  // namespace evenko::app
