#pragma once
// An outgoing HTTP client on libcurl, for the sync exchange with the online instance and
// the telemetry export.
// One call is one request on a fresh handle: thread-safe, no state between calls.
// https URLs verify the server's certificate against the system's trust store.
//
// Errors: a request that could not be completed (connection refused or reset, timeout,
// cancelled context) is an error with curl's text; any answer that arrived, whatever its
// status, is a reply.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace evenko::http {

struct ClientReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The first header of this name (letter case ignored), "" when absent.
  std::string header(std::string_view name) const;
};

struct ClientRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange, connection included, ends after this (0: no limit of its own).
  std::chrono::nanoseconds timeout{0};
};

// POSTs the request and reads the whole answer. The context's end (cancel or deadline)
// aborts the transfer with the context's error.
Result<ClientReply> post(const Context& ctx, const ClientRequest& req);

}  // namespace evenko::http
