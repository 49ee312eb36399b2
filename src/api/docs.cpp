#include "api/handler.hpp"
#include "core/embedded.hpp"
#include "http/respond.hpp"

namespace evenko::api {

namespace {

// The documentation viewer: a page that fetches the API document and shows it.
constexpr std::string_view kViewerPage = R"(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Evenko API</title>
  <style>
    body { font-family: system-ui, sans-serif; margin: 2rem; }
    pre { background: #f6f8fa; padding: 1rem; overflow: auto; }
  </style>
</head>
<body>
  <h1>Evenko API</h1>
  <p>OpenAPI document: <a href="/api/openapi.yaml">/api/openapi.yaml</a></p>
  <pre id="document">Loading...</pre>
  <script>
    fetch("/api/openapi.yaml")
      .then((r) => (r.ok ? r.text() : Promise.reject(new Error(r.status + " " + r.statusText))))
      .then((text) => { document.getElementById("document").textContent = text; })
      .catch((e) => { document.getElementById("document").textContent = "Failed to load: " + e.message; });
  </script>
</body>
</html>
)";

}  // namespace

void Handler::ServeOpenAPISpec(Request&, Response& res) const {
  const embedded::File* doc = embedded::find(embedded::assets(), "openapi.yaml");
  if (!doc) return http::notFound(res);
  res.setHeader("Content-Type", "application/x-yaml");
  res.setStatus(200);
  res.setStaticBody(doc->data);
}

void Handler::ServeSwagger(Request& req, Response& res) const {
  std::string_view page = req.param("*");
  if (page != "" && page != "index.html") return http::notFound(res);
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setStatus(200);
  res.setStaticBody(kViewerPage);
}

}  // namespace evenko::api
