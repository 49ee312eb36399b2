/*
 * Holds the API as a single table of routes and turns it into a running HTTP handler.
 * DescribeRoutes and NewRouter filter the table through the same existsHere test, so the routes
 * listed and the routes served agree for a given instance kind. For each row NewRouter picks a
 * route group by access level, turns the flags into middleware or route options, and binds the
 * member function to one shared Handler. The filled API router is then mounted under /api in a
 * root router, which the global middlewares wrap. The result pairs that chain with a matcher
 * asking the same root router.
 */
#include "api/router.hpp"
#include "http/middlewares.hpp"
#include "http/router.hpp"

namespace evenko::api {

namespace {

using Method = void (Handler::*)(Request&, Response&) const;

// Which kind of instance has the route. A row that doesn't fit is skipped while the router is
// built, not registered and then refused.
enum class Only { Any, Online, Offline };
// kNonBlocking: the handler reads only memory (settings, embedded files), so it runs on
// the I/O thread.
enum Limits : unsigned {
  // Single bits, so a row can combine them: kTimeLimit | kLargeBody is 3, and NewRouter tests each
  // bit on its own. A further flag needs the next free power of two, 16.
  kNone = 0,
  kTimeLimit = 1,
  kLargeBody = 2,
  // Sets the body limit to kCardFormLimit and marks the handler as the one that refuses a larger
  // body.
  kCardForm = 4,
  kNonBlocking = 8
};

// A car card's form, photo included, in all.
constexpr std::size_t kCardFormLimit = 3145728;

// One row of the table. Rows are filled by position, so the order of these fields is the order of
// the columns, and moving a field means rewriting the rows.
struct Route {
  std::string_view method;
  std::string_view path;  // under /api
  // A const member function, since the routes share one const Handler and may not change it.
  Method handler;
  // Its numeric value is also the index into the groups array in NewRouter.
  Access access;
  // May be left out of a row, but a row that sets limits has to spell it out, which is why
  // /version names Any before kNonBlocking.
  Only only = Only::Any;
  unsigned limits = kNone;
};

// Enumerators of an enum class need their qualifier; these aliases let the table rows and
// existsHere use the bare names.
constexpr auto Public = Access::Public;
constexpr auto Session = Access::Session;
constexpr auto SyncToken = Access::SyncToken;
constexpr auto Gate = Access::Gate;
constexpr auto Online = Only::Online;
constexpr auto Offline = Only::Offline;
constexpr auto Any = Only::Any;

// clang-format off
const Route kRoutes[] = {
    // method  path                                   handler                                 access     only     limits
    {"POST",   "/vk/callback",                        &Handler::VkCallback,                   Public},
    {"POST",   "/sync/push",                          &Handler::SyncPush,                     SyncToken, Online,  kTimeLimit | kLargeBody},
    {"POST",   "/sync/pull",                          &Handler::SyncPull,                     SyncToken, Online,  kTimeLimit | kLargeBody},
    {"POST",   "/sync/trigger",                       &Handler::SyncTrigger,                  Session,   Offline, kTimeLimit},
    {"GET",    "/sync/status",                        &Handler::SyncStatus,                   Session,   Offline},
    {"GET",    "/sync/conflicts",                     &Handler::SyncConflicts,                Session,   Online},
    {"POST",   "/login",                              &Handler::Login,                        Public},
    {"POST",   "/logout",                             &Handler::Logout,                       Public},
    {"POST",   "/gate-passes",                        &Handler::CreateGatePass,               Session},
    {"GET",    "/gate-passes",                        &Handler::ListGatePasses,               Session},
    {"DELETE", "/gate-passes/{id}",                   &Handler::RevokeGatePass,               Session},
    {"POST",   "/gate-passes/open",                   &Handler::OpenGatePass,                 Public},
    {"GET",    "/me",                                 &Handler::GetMe,                        Gate},
    {"POST",   "/events",                             &Handler::CreateEvent,                  Session},
    {"PUT",    "/events",                             &Handler::UpdateEvent,                  Session,   Online},
    {"DELETE", "/events",                             &Handler::DeleteEvent,                  Session},
    {"GET",    "/events/{id}/stats",                  &Handler::GetEventStats,                Gate},
    {"POST",   "/events/{eventID}/draw",              &Handler::DrawRandomParticipant,        Session},
    {"GET",    "/events/{eventID}/winners",           &Handler::GetWinners,                   Session},
    {"GET",    "/events/{eventID}/eligible",          &Handler::GetEligibleCount,             Session},
    {"POST",   "/winners",                            &Handler::SaveWinner,                   Session},
    {"POST",   "/winners/skip",                       &Handler::SkipParticipant,              Session},
    {"GET",    "/participants",                       &Handler::GetParticipants,              Gate},
    {"DELETE", "/participants",                       &Handler::DeleteParticipants,           Session},
    {"GET",    "/participants/{id}/info",             &Handler::GetParticipantInfo,           Session},
    {"POST",   "/register-participant-manual",        &Handler::RegisterParticipantManual,    Gate},
    {"POST",   "/scan-barcode",                       &Handler::ScanBarcode,                  Gate},
    {"GET",    "/car-events",                         &Handler::ListCarEvents,                Session},
    {"GET",    "/car-events/active",                  &Handler::GetActiveCarEvent,            Session},
    {"POST",   "/car-events",                         &Handler::CreateCarEvent,               Session},
    {"PUT",    "/car-events/{id}",                    &Handler::UpdateCarEvent,               Session},
    {"DELETE", "/car-events/{id}",                    &Handler::DeleteCarEvent,               Session},
    {"POST",   "/car-events/{id}/qrs",                &Handler::GenerateCarQRs,               Session},
    {"GET",    "/car-events/{id}/qrs",                &Handler::ListCarQRs,                   Session},
    {"PUT",    "/car-qrs/{id}",                       &Handler::UpdateCarQR,                  Session,   Any,     kCardForm},
    {"DELETE", "/car-qrs/{id}",                       &Handler::DeleteCarQR,                  Session},
    {"GET",    "/car-qrs/{token}/print-qr.png",       &Handler::GetCarQRPrintPNG,             Session},
    {"GET",    "/car-events/{id}/results",            &Handler::GetCarResults,                Session},
    {"POST",   "/car-events/{id}/draw",               &Handler::PostCarDraw,                  Session},
    {"GET",    "/car-events/{id}/winner",             &Handler::GetCarWinner,                 Session},
    {"GET",    "/car-events/{id}/manager-qr.png",     &Handler::GetCarEventManagerQR,         Session},
    {"GET",    "/events",                             &Handler::Events,                       Public},
    {"GET",    "/version",                            &Handler::GetVersion,                   Public,    Any,     kNonBlocking},
    {"GET",    "/health",                             &Handler::Health,                       Public,    Any,     kNonBlocking},
    {"GET",    "/tls/ca.crt",                         &Handler::GetTlsAuthority,              Public,    Any,     kNonBlocking},
    {"GET",    "/tls",                                &Handler::GetTlsInfo,                   Session},
    {"POST",   "/request-email-verification",         &Handler::RequestEmailVerification,     Public},
    {"POST",   "/verify-email",                       &Handler::VerifyEmail,                  Public},
    {"POST",   "/register-participant",               &Handler::RegisterParticipant,          Public},
    {"GET",    "/events/active",                      &Handler::ActiveEvent,                  Public},
    {"GET",    "/events/{eventID}/tickets/{code}",    &Handler::DownloadTicketPDF,            Public},
    {"GET",    "/policy",                             &Handler::ServePolicy,                  Public},
    {"GET",    "/vote-car/{token}",                   &Handler::GetVoteCar,                   Public},
    {"POST",   "/vote-car/{token}",                   &Handler::PostVoteCar,                  Public},
    {"GET",    "/car-qrs/{token}/photo",              &Handler::GetCarQRPhoto,                Public},
    {"GET",    "/ws",                                 &Handler::HandleWebSocket,              Session},
    {"GET",    "/openapi.yaml",                       &Handler::ServeOpenAPISpec,             Public,    Any,     kNonBlocking},
    {"GET",    "/swagger",                            &Handler::RedirectSwagger,              Public,    Any,     kNonBlocking},
    {"GET",    "/swagger/*",                          &Handler::ServeSwagger,                 Public,    Any,     kNonBlocking},
};
// clang-format on

bool existsHere(Only only, bool online) { return only == Any || (only == Online) == online; }

}  // namespace

// Leaves out the handler and the limits. The views in the result point at the string literals of
// the table, so they stay valid for the life of the program.
std::vector<RouteInfo> DescribeRoutes(bool online) {
  std::vector<RouteInfo> out;
  for (const Route& r : kRoutes) {
    // With online false, the /sync/trigger row (Offline) compares false == false and is kept,
    // while /sync/push (Online) compares true == false and is dropped.
    if (existsHere(r.only, online)) out.push_back({r.method, r.path, r.access});
  }
  return out;
}

http::Root NewRouter(Handler handler, http::Authenticator* auth, RouteLimits limits) {
  // Shared because the lambda of each route keeps a copy of the pointer, so the Handler lives as
  // long as any route that calls it.
  auto h = std::make_shared<const Handler>(std::move(handler));
  // Read from the shared Handler, since the parameter has been moved from by now. The reference
  // stays good through this function because h is held here.
  const Settings& settings = h->settings();
  http::Router api(limits.bodyLimit);
  const http::Routes publicRoutes = api.routes();
  // The order must follow the Access enum: Public is 0, Session 1, SyncToken 2, Gate 3. The loop
  // below indexes by that value, so swapping two entries, or adding an access level without an
  // entry here, puts routes behind the wrong check or reads past the end, and the compiler does
  // not object. Gate differs from Session only in the last argument.
  const http::Routes groups[] = {
      publicRoutes,
      publicRoutes.with({http::sessionAuthMiddleware(auth, settings.session)}),
      publicRoutes.with({http::syncTokenAuthMiddleware(settings.syncToken)}),
      publicRoutes.with({http::sessionAuthMiddleware(auth, settings.session, true)}),
  };
  for (const Route& r : kRoutes) {
    if (!existsHere(r.only, settings.online())) continue;
    // A copy, so a time limit added for this row does not carry over to later rows with the same
    // access.
    http::Routes group = groups[static_cast<int>(r.access)];
    if (r.limits & kTimeLimit) group = group.with({http::timeLimit(limits.routeTimeLimit)});
    http::RouteOptions opts;
    // Rows without a body flag leave opts.bodyLimit as RouteOptions sets it. By default
    // syncBodyLimit is 512 << 20, or 536870912 bytes.
    if (r.limits & kLargeBody) opts.bodyLimit = limits.syncBodyLimit;
    if (r.limits & kCardForm) {
      // Comes after the kLargeBody test, so on a row carrying both flags this limit would win.
      opts.bodyLimit = kCardFormLimit;
      opts.handlerRefusesLargeBody = true;
    }
    // Set this flag only for handlers that never wait for storage or another service: a wait on
    // the I/O thread holds up the other connections it serves.
    opts.nonBlocking = (r.limits & kNonBlocking) != 0;
    // Built from the same setting as the middleware of the SyncToken group, so the two checks
    // cannot disagree about the token.
    if (r.access == SyncToken) opts.admit = http::syncTokenAdmits(settings.syncToken);
    // The handler pointer is copied into the lambda as m. The call goes through h.get() because
    // std::shared_ptr has no ->* operator.
    group.handle(
        r.method, r.path,
        [h, m = r.handler](Request& req, Response& res) { (h.get()->*m)(req, res); }, opts);
  }

  // Shared between the two lambdas below, the end of the chain and the matcher, which both outlive
  // this function.
  auto root = std::make_shared<http::Router>(limits.bodyLimit);
  // Has to follow the loop: api is moved into the root here and can take no more routes
  // afterwards.
  root->mount("/api", std::move(api));
  http::RouteOptions embeddedFiles;
  embeddedFiles.nonBlocking = true;
  // The catch-all for any method and path outside /api.
  root->routes().handle("*", "/*", ServeStatic(), embeddedFiles);

  // These wrap the whole root, so they cover the web application's files as well as the API,
  // unlike the access checks, which belong to single route groups. The log is told to skip
  // Authorization and Cookie because those headers carry credentials.
  http::Handler chain = http::chain(
      {
          http::tracing(),
          http::CORSMiddleware({settings.corsAllowedOrigins}),
          http::RecoverMiddleware(),
          http::Log({http::WithSkipHeaders({"Authorization", "Cookie"}),
                     http::WithSkipPaths({"/api/openapi.yaml"})}),
          http::httpsRedirect(settings.httpsPort),
      },
      [root](Request& req, Response& res) { root->serve(req, res); });
  // The first member handles a request; the second reports which route would take it, from the
  // method, path and headers alone, without the body.
  return http::Root{
      std::move(chain),
      [root](std::string_view method, std::string_view path, const http::HeaderFn& header) {
        // Asking the router that also serves the request keeps the reported options, such as
        // nonBlocking, in step with the route that runs.
        http::RouteMatch m = root->match(method, path, header);
        if (method == "OPTIONS") m.nonBlocking = true;  // CORS answers it at once
        return m;
      },
  };
}

}  // namespace evenko::api
