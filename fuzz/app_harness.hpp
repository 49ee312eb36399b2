#pragma once
// The whole application in this process for the fuzz targets: built by NewApp as the
// executable builds it (offline instance, SQLite in memory, no mail server, no jobs,
// no telemetry), never listening on a socket. Requests reach the same handler chain
// and router the HTTP server runs (App::root).
//
// The database holds, before the first input: the administrator admin/admin-secret, a
// session of it whose cookie is kSessionCookie (so that inputs can carry it), the event
// 1 "Fair" (active, registration open) with the participant anna@example.org and her
// ticket kTicketCode, and the car show 1 with the cards A1-1 and A1-2. Inputs may change
// it; it is never reset within a run, except that the session is put back when an input
// logged it out (restoreSession).
//
// Built once per process (instance()) and kept until the process ends; one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/db.hpp"
#include "storage/repo.hpp"

namespace evenko::app {
class App;
}

namespace evenko::fuzz {

inline constexpr std::string_view kSessionId =
    "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0";
// "Cookie: " + this carries the administrator's session.
inline constexpr std::string_view kSessionCookie =
    "session_id=f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0";
// The first ticket code the harness's code source gives for event 1.
inline constexpr std::string_view kTicketCode = "A0010000000001";
// The peer every request comes from.
inline constexpr std::string_view kRemoteAddr = "192.0.2.7:40000";

class AppHarness {
 public:
  // Builds the application and its data on first use; aborts when that fails (a broken
  // harness, not a finding).
  static AppHarness& instance();

  // Runs the server's chain on a request whose head the router has not yet seen, as the
  // server does for one it read: the route is decided from the head first.
  http::Response serve(http::RawRequest raw, bool bodyTooLarge = false);
  const http::Root& root() const { return root_; }
  // Puts the administrator's session back when an input ended it (POST /api/logout).
  void restoreSession();

 private:
  AppHarness();
  void seed();
  http::Response call(std::string_view method, std::string_view target, std::string body,
                      std::string_view contentType = "application/json");

  std::unique_ptr<app::App> app_;
  http::Root root_;
  // A second connection to the same database, for the session.
  std::unique_ptr<storage::Db> db_;
  std::unique_ptr<storage::Repository> repo_;
  std::int64_t adminId_ = 0;
};

}  // namespace evenko::fuzz
