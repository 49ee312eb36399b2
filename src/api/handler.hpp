#pragma once
// The HTTP handlers of the API, one object for the whole server. Handlers only translate
// between HTTP/JSON and the services; they keep no state of their own, so every method is
// safe to call from many worker threads at once. Handlers whose feature is not built yet,
// or whose service was not handed in, answer 501 {"error":"not implemented"}.

#include <filesystem>
#include <string>
#include <vector>

#include "http/auth.hpp"
#include "http/handler.hpp"
#include "http/rate_limit.hpp"

namespace evenko::service {
class AuthService;
class BarcodeService;
class CarEventService;
class DrawService;
class EventService;
class GatePassService;
class SyncService;
class VerificationService;
}  // namespace evenko::service

namespace evenko::ws {
class Hub;
}  // namespace evenko::ws

namespace evenko::tls {
class ServerCertificate;
}  // namespace evenko::tls

namespace evenko::api {

using http::Request;
using http::Response;

struct Settings {
  int httpPort = 0;
  int httpsPort = 0;  // 0: no HTTPS listener
  std::string instanceID;
  std::string instanceType;  // "online" or "offline"
  http::SessionCookieSettings session;
  bool emailVerificationEnabled = true;
  std::string networkInterface;
  std::string networkInterfaceSchema;
  std::string publicBaseURL;
  std::string syncToken;       // X-Sync-Token expected on the sync routes
  std::string vkConfirmation;  // answered to every VK callback
  std::string vkSecret;        // when set, callbacks must carry it in "secret"
  std::vector<std::string> corsAllowedOrigins;
  std::filesystem::path policyPath = "files/policy.pdf";  // relative to the working directory
  std::vector<std::string> trustedProxies;  // see http::clientAddress
  // How much the public routes let one client (or address) do; see Guards.
  int failedLoginsPerMinute = 10;
  Duration verificationInterval = std::chrono::minutes(1);
  int verificationsPerHour = 10;
  int unknownTicketCodesPerMinute = 20;

  bool online() const { return instanceType == "online"; }
};

// The services the handlers call. Not owned: the assembly keeps them alive for as long
// as the router lives.
struct Services {
  service::AuthService* auth = nullptr;
  service::EventService* events = nullptr;
  service::VerificationService* verification = nullptr;
  service::BarcodeService* barcodes = nullptr;
  ws::Hub* hub = nullptr;
  const tls::ServerCertificate* certificate = nullptr;  // null without HTTPS
  service::DrawService* draw = nullptr;
  service::SyncService* sync = nullptr;
  service::CarEventService* cars = nullptr;
  service::GatePassService* gatePasses = nullptr;
  // Where the per-client limits count when several servers share their clients (the
  // online instance's replicas); null: each server counts in its own memory.
  http::CounterStore* limitCounts = nullptr;
};

// What the public routes count to refuse abuse: failed logins
// and unknown ticket codes per client address, verification mails per e-mail address.
// Counted in `shared` when given (see Services::limitCounts), each limit under its name.
struct Guards {
  Guards(const Settings& s, http::CounterStore* shared)
      : failedLogins("failed_logins", s.failedLoginsPerMinute, std::chrono::minutes(1), shared),
        verificationsPerInterval("verifications_per_interval", 1, s.verificationInterval,
                                 shared),
        verificationsPerHour("verifications_per_hour", s.verificationsPerHour,
                             std::chrono::hours(1), shared),
        unknownTicketCodes("unknown_ticket_codes", s.unknownTicketCodesPerMinute,
                           std::chrono::minutes(1), shared) {}
  http::RateLimiter failedLogins;
  http::RateLimiter verificationsPerInterval;
  http::RateLimiter verificationsPerHour;
  http::RateLimiter unknownTicketCodes;
};

class Handler {
 public:
  explicit Handler(Settings settings, Services services = {})
      : settings_(std::move(settings)), services_(services), guards_(std::make_shared<Guards>(settings_, services_.limitCounts)) {}
  const Settings& settings() const { return settings_; }

  // Auxiliary endpoints.
  void GetVersion(Request& req, Response& res) const;
  void Health(Request& req, Response& res) const;
  void ServePolicy(Request& req, Response& res) const;
  void VkCallback(Request& req, Response& res) const;
  void ServeOpenAPISpec(Request& req, Response& res) const;
  void ServeSwagger(Request& req, Response& res) const;
  void RedirectSwagger(Request& req, Response& res) const;
  void GetTlsAuthority(Request& req, Response& res) const;
  void GetTlsInfo(Request& req, Response& res) const;

  // Accounts and sessions.
  void Login(Request& req, Response& res) const;
  void Logout(Request& req, Response& res) const;
  void GetMe(Request& req, Response& res) const;
  // Gate passes: made, listed and revoked by the organiser, opened by a phone.
  void CreateGatePass(Request& req, Response& res) const;
  void ListGatePasses(Request& req, Response& res) const;
  void RevokeGatePass(Request& req, Response& res) const;
  void OpenGatePass(Request& req, Response& res) const;

  // Events.
  void CreateEvent(Request& req, Response& res) const;
  void UpdateEvent(Request& req, Response& res) const;
  void DeleteEvent(Request& req, Response& res) const;
  void GetEventStats(Request& req, Response& res) const;
  void Events(Request& req, Response& res) const;
  void ActiveEvent(Request& req, Response& res) const;

  // Participants, verification and tickets.
  void GetParticipants(Request& req, Response& res) const;
  void DeleteParticipants(Request& req, Response& res) const;
  void GetParticipantInfo(Request& req, Response& res) const;
  void RegisterParticipant(Request& req, Response& res) const;
  void RegisterParticipantManual(Request& req, Response& res) const;
  void RequestEmailVerification(Request& req, Response& res) const;
  void VerifyEmail(Request& req, Response& res) const;
  void ScanBarcode(Request& req, Response& res) const;
  void DownloadTicketPDF(Request& req, Response& res) const;

  // Prize draw and live screens.
  void DrawRandomParticipant(Request& req, Response& res) const;
  void GetWinners(Request& req, Response& res) const;
  void GetEligibleCount(Request& req, Response& res) const;
  void SaveWinner(Request& req, Response& res) const;
  void SkipParticipant(Request& req, Response& res) const;
  void HandleWebSocket(Request& req, Response& res) const;

  // Car shows and voting.
  void ListCarEvents(Request& req, Response& res) const;
  void GetActiveCarEvent(Request& req, Response& res) const;
  void CreateCarEvent(Request& req, Response& res) const;
  void UpdateCarEvent(Request& req, Response& res) const;
  void DeleteCarEvent(Request& req, Response& res) const;
  void GenerateCarQRs(Request& req, Response& res) const;
  void ListCarQRs(Request& req, Response& res) const;
  void UpdateCarQR(Request& req, Response& res) const;
  void DeleteCarQR(Request& req, Response& res) const;
  void GetCarQRPrintPNG(Request& req, Response& res) const;
  void GetCarResults(Request& req, Response& res) const;
  void PostCarDraw(Request& req, Response& res) const;
  void GetCarWinner(Request& req, Response& res) const;
  void GetCarEventManagerQR(Request& req, Response& res) const;
  void GetVoteCar(Request& req, Response& res) const;
  void PostVoteCar(Request& req, Response& res) const;
  void GetCarQRPhoto(Request& req, Response& res) const;

  // Instance synchronisation.
  void SyncPush(Request& req, Response& res) const;
  void SyncPull(Request& req, Response& res) const;
  void SyncTrigger(Request& req, Response& res) const;
  void SyncStatus(Request& req, Response& res) const;
  void SyncConflicts(Request& req, Response& res) const;

 private:
  std::string client(const Request& req) const {
    return http::clientAddress(req, settings_.trustedProxies);
  }

  Settings settings_;
  Services services_;
  std::shared_ptr<Guards> guards_;  // shared by the copies of this handler
};

// The embedded web application for every path outside /api.
http::Handler ServeStatic();

}  // namespace evenko::api
