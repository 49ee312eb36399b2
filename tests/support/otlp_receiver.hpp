#pragma once
// A real OTLP/HTTP receiver for tests: an HTTP/1.1 server on 127.0.0.1 that answers
// requests one at a time with scripted replies (200 once they run out), optionally after
// a delay, and keeps what it saw.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace evenko::otlptest {

// A generous limit for waiting on something that should happen soon; only to avoid hanging.
inline constexpr auto kPatience = std::chrono::seconds(20);

struct SeenRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  // The body, gunzipped when it came with Content-Encoding: gzip.
  std::string plainBody() const;
};

struct ScriptedReply {
  int status = 200;
  std::string retryAfter;  // sent when not empty
};

class OtlpReceiver {
 public:
  explicit OtlpReceiver(std::vector<ScriptedReply> script = {});
  ~OtlpReceiver();
  OtlpReceiver(const OtlpReceiver&) = delete;
  OtlpReceiver& operator=(const OtlpReceiver&) = delete;

  std::string url(const std::string& path) const;
  unsigned short port() const { return port_; }
  // Every answer waits this long after the request was read (a slow collector).
  void setDelay(std::chrono::milliseconds d) { delayMs_ = d.count(); }

  std::vector<SeenRequest> requests();
  // Those posted to target (e.g. "/v1/traces").
  std::vector<SeenRequest> requestsTo(const std::string& target);
  bool waitForRequests(std::size_t n);

 private:
  void serve();

  std::vector<ScriptedReply> script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long long> delayMs_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// Inflates a gzip stream; "<not gzip>" when it is not one.
std::string gunzip(const std::string& in);

// A port nothing listens on.
unsigned short deadPort();

}  // namespace evenko::otlptest
