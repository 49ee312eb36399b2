#include <fmt/format.h>

#include "api/handler.hpp"
#include "http/static_files.hpp"

namespace evenko::api {

// The privacy policy PDF from disk, shown in the browser unless ?download=true.
void Handler::ServePolicy(Request& req, Response& res) const {
  res.setHeader("Content-Type", "application/pdf");
  std::string_view disposition = req.query("download") == "true" ? "attachment" : "inline";
  res.setHeader("Content-Disposition", fmt::format("{}; filename=\"policy.pdf\"", disposition));
  http::serveFile(req, res, settings_.policyPath);
  if (res.status() == 404) res.headers().erase("Content-Disposition");
}

}  // namespace evenko::api
