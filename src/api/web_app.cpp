#include "api/handler.hpp"
#include "core/embedded.hpp"
#include "http/respond.hpp"
#include "http/static_files.hpp"

namespace evenko::api {

namespace {

void noCache(Response& res) {
  res.setHeader("Cache-Control", "no-store, must-revalidate");
  res.setHeader("Pragma", "no-cache");
  res.setHeader("Expires", "0");
}

void missing(Response& res) {
  res.setHeader("Cache-Control", "no-store");
  http::notFound(res);
}

void serveWebApp(Request& req, Response& res) {
  const auto& tree = embedded::webDist();
  std::string_view path = req.path();
  if (path.starts_with("/api")) return http::notFound(res);  // e.g. /apidocs

  std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.find('.') == std::string_view::npos) {  // a page of the app, routed in the browser
    const embedded::File* index = embedded::find(tree, "index.html");
    if (!index) return missing(res);
    noCache(res);
    return http::serveEmbeddedCompressed(req, res, tree, *index);
  }
  if (path.ends_with("/index.html")) {
    std::string to(path.substr(0, path.size() - std::string_view("index.html").size()));
    std::string_view target = req.target();
    if (auto q = target.find('?'); q != std::string_view::npos) to += target.substr(q);
    res.setHeader("Location", to);
    res.setStatus(301);
    return;
  }
  const embedded::File* file = embedded::find(tree, path.substr(1));
  if (!file) return missing(res);
  if (path.ends_with(".html")) {
    noCache(res);
  } else {
    // Asset names carry a content hash, so a name never changes its bytes.
    res.setHeader("Cache-Control", "public, max-age=31536000, immutable");
  }
  http::serveEmbeddedCompressed(req, res, tree, *file);
}

}  // namespace

http::Handler ServeStatic() { return serveWebApp; }

}  // namespace evenko::api
