#pragma once
// Files as HTTP answers: content type by extension, conditional requests (ETag,
// Last-Modified → 304/412) and a single byte range (206, 416 when it does not overlap).
// Several ranges in one request are answered with the whole file.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/embedded.hpp"
#include "core/timefmt.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace evenko::http {

using FileTime = std::chrono::sys_seconds;

// "text/html; charset=utf-8" for "index.html"; "application/octet-stream" when unknown.
std::string_view contentTypeFor(std::string_view name);


// An embedded file, with a strong ETag from its bytes; the body is sent without a copy.
void serveEmbedded(const Request& req, Response& res, const embedded::File& file);

// Whether the request's Accept-Encoding takes gzip (gzip, x-gzip or *, not at q=0).
bool acceptsGzip(const Request& req);

// An embedded file of `tree`, sent as its gzip-compressed twin ("<path>.gz" in the same
// tree, made at build time) when there is one and the client takes gzip: same content
// type, Content-Encoding gzip. Files with a twin carry Vary: Accept-Encoding either way.
void serveEmbeddedCompressed(const Request& req, Response& res,
                             const std::vector<embedded::File>& tree, const embedded::File& file);

// A file on disk, with its modification time as Last-Modified. A missing or unreadable
// file (or a directory) answers 404 "404 page not found".
void serveFile(const Request& req, Response& res, const std::filesystem::path& path);

}  // namespace evenko::http
