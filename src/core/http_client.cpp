/*
 * Sends one POST through a libcurl easy handle and gathers the answer through callbacks. During
 * curl_easy_perform, collect appends body bytes, collectHeader records header lines and sizes the
 * body buffer, and watchContext lets the context stop the transfer. The callbacks hold plain
 * pointers to the reply and the context, which works because the transfer is over before post
 * returns.
 */
#include "core/http_client.hpp"

#include <charconv>

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/memory.hpp"
#include "core/strings.hpp"

namespace evenko::http {

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl's global setup must run once before handles are used; call_once makes concurrent first
// calls wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl takes a returned count other than the one it passed in as a failure and ends the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One header line of the answer: "Name: value\r\n" (status lines have no colon).
std::size_t collectHeader(char* data, std::size_t size, std::size_t n, void* out) {
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto value = str::trimSpace(line.substr(colon + 1));
    auto* reply = static_cast<ClientReply*>(out);
    reply->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    // A large answer (a sync pull) is received into one allocation of its announced size,
    // capped so that a lying header cannot claim much memory by itself.
    std::size_t length = 0;
    if (str::equalFoldAscii(line.substr(0, colon), "Content-Length") &&
        std::from_chars(value.data(), value.data() + value.size(), length).ec == std::errc()) {
      // Only a reservation: a body longer than 256 MiB still grows as collect appends to it.
      reserveLarge(reply->body, std::min<std::size_t>(length, std::size_t(256) << 20));
    }
  }
  return size * n;
}

// Called by curl during the transfer: a non-zero answer aborts it.
int watchContext(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->done() ? 1 : 0;
}

}  // namespace

// An absent header and one with an empty value look the same to the caller.
std::string ClientReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (str::equalFoldAscii(k, name)) return v;
  }
  return {};
}

Result<ClientReply> post(const Context& ctx, const ClientRequest& req) {
  // A context that has already ended sends nothing.
  if (auto e = ctx.err()) return fail(*e);
  globalInit();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return failMsg("curl: cannot make a handle");
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (!head) return false;  // the list so far is still ours
    (void)headers.release();
    headers.reset(head);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (!addHeader(name + ": " + value)) return failMsg("curl: cannot add a header");
  }
  // "Expect: 100-continue" would hold large bodies back for a second.
  if (!addHeader("Expect:")) return failMsg("curl: cannot add a header");

  ClientReply reply;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl does not copy these bytes; `req` has to stay unchanged until the transfer ends. The
  // explicit size below lets the body contain NUL bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  // Keeps curl from using signals for timeouts, which would be unsafe in a threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Progress reporting is off by default, and watchContext would then not be called.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &watchContext);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // any the server offers
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (req.timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count();
    // To curl 0 means no timeout, so a limit of 500 microseconds, cut to 0 ms, is raised to 1 ms.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Both conditions are needed: if the context ends just as the connection fails for another
    // reason, curl's own error is reported.
    if (auto e = ctx.err(); e && rc == CURLE_ABORTED_BY_CALLBACK) return fail(*e);
    // The buffer stays empty when curl has no detail to give; the code's general text is used
    // then.
    std::string text = errorText[0] ? errorText : curl_easy_strerror(rc);
    return failMsg(fmt::format("post {}: {}", req.url, text));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return reply;
}

}  // namespace evenko::http
