// The API document and its viewer.

#include <string>

#include "api/handler.hpp"
#include "core/embedded.hpp"
#include "http/respond.hpp"
#include "http/static_files.hpp"

namespace evenko::api {

namespace {

// Where the web build puts the viewer (Swagger UI with our page and start script); the
// static file handler never serves anything under /api, so only this route reaches it.
constexpr std::string_view kViewerDir = "api/swagger/";

}  // namespace

void Handler::ServeOpenAPISpec(Request&, Response& res) const {
  const embedded::File* doc = embedded::find(embedded::assets(), "openapi.yaml");
  if (!doc) return http::notFound(res);
  res.setHeader("Content-Type", "application/x-yaml");
  res.setStatus(200);
  res.setStaticBody(doc->data);
}

// GET /api/swagger/<name>: the viewer's page for "" and "index.html", its other files by
// name. The names carry no version, so every file is revalidated on use (no-cache with
// the ETag the file server sets); after the first load that costs a 304 per file.
// GET /api/swagger, as people type it, moves to the page (its files are named relative to
// the slash).
void Handler::RedirectSwagger(Request&, Response& res) const {
  res.setHeader("Location", "/api/swagger/");
  res.setStatus(301);
}

void Handler::ServeSwagger(Request& req, Response& res) const {
  std::string_view name = req.param("*");
  if (name.empty()) name = "index.html";
  const auto& tree = embedded::webDist();
  const embedded::File* file = nullptr;
  if (name.find("..") == std::string_view::npos) {
    file = embedded::find(tree, std::string(kViewerDir) + std::string(name));
  }
  if (!file) {
    res.setHeader("Cache-Control", "no-store");
    return http::notFound(res);
  }
  res.setHeader("Cache-Control", "no-cache");
  http::serveEmbeddedCompressed(req, res, tree, *file);
}

}  // namespace evenko::api
