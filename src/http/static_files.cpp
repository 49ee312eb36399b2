/*
 * Answers requests with file content, either from bytes embedded in the program or from disk. The
 * serve functions build a Meta (name, modification time, tag) and pass it with the bytes to
 * serveContent, which sets the validators, lets the preconditions answer first, and only then
 * looks at Range to choose between the whole content, one slice and a 416. The last step goes
 * through a callback, so embedded bytes are sent in place while disk bytes are copied into the
 * response. The state kept between requests is the tag cache for embedded data, guarded by a
 * mutex.
 */
#include "http/static_files.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "core/strings.hpp"
#include "http/respond.hpp"

namespace evenko::http {

namespace {

// The validators of one answer. Embedded files come with a tag and no time, disk files with a time
// and no tag, so each check must cope with either one missing. The name is a view: its string has
// to live until serveContent returns.
struct Meta {
  std::string_view name;
  std::optional<FileTime> modTime;
  std::string etag;  // empty: none
};

// None means the header is absent or cannot be judged, so the next check gets its turn; True lets
// the request go on; False ends it with 412 or 304.
enum class Check { None, True, False };

bool isGetOrHead(const Request& req) { return req.method() == "GET" || req.method() == "HEAD"; }

// Entity tags of a list header ("W/\"a\", \"b\""), with their weak flag.
std::vector<std::pair<std::string_view, bool>> etagList(std::string_view header) {
  std::vector<std::pair<std::string_view, bool>> out;
  for (std::string_view part : str::split(header, ',')) {
    part = str::trimSpace(part);
    bool weak = part.starts_with("W/");
    if (weak) part.remove_prefix(2);
    if (!part.empty()) out.emplace_back(part, weak);
  }
  return out;
}

// Strong comparison: a weak tag in the list does not match, even with equal text. Without a tag of
// its own (a disk file) only "*" can match, so any other If-Match ends in 412.
Check checkIfMatch(const Request& req, const Meta& m) {
  std::string_view h = req.header("If-Match");
  if (h.empty()) return Check::None;
  for (auto [tag, weak] : etagList(h)) {
    if (tag == "*" || (!weak && !m.etag.empty() && tag == m.etag)) return Check::True;
  }
  return Check::False;
}

// Without a parsed date or a known modification time there is nothing to compare, and the header
// is ignored, as it is for embedded files.
Check checkIfUnmodifiedSince(const Request& req, const Meta& m) {
  auto t = parseHttpDate(req.header("If-Unmodified-Since"));
  if (!t || !m.modTime) return Check::None;
  return *m.modTime <= *t ? Check::True : Check::False;
}

// Weak comparison: the weak flag is ignored, so W/"a" matches "a". The result is inverted compared
// with If-Match: a matching tag gives False, because the client already holds this content.
Check checkIfNoneMatch(const Request& req, const Meta& m) {
  std::string_view h = req.header("If-None-Match");
  if (h.empty()) return Check::None;
  for (auto [tag, weak] : etagList(h)) {
    if (tag == "*" || (!m.etag.empty() && tag == m.etag)) return Check::False;
  }
  return Check::True;
}

// An equal time counts as unmodified: Last-Modified is sent in whole seconds and the client
// returns the same value.
Check checkIfModifiedSince(const Request& req, const Meta& m) {
  if (!isGetOrHead(req)) return Check::None;
  auto t = parseHttpDate(req.header("If-Modified-Since"));
  if (!t || !m.modTime) return Check::None;
  return *m.modTime <= *t ? Check::False : Check::True;
}

// Whether a Range header still applies given If-Range.
bool rangeStillValid(const Request& req, const Meta& m) {
  std::string_view h = req.header("If-Range");
  if (h.empty()) return true;
  // A quoted value is a strong tag and must be identical. Anything else, a W/ tag included, is
  // tried as a date, and that must equal the modification time exactly, not merely be later. When
  // this yields false the client gets the whole file rather than a slice of content it does not
  // have.
  if (h.starts_with('"')) return !m.etag.empty() && h == m.etag;
  auto t = parseHttpDate(h);
  return t && m.modTime && *t == *m.modTime;
}

// A 304 has no body, so the headers describing one go. With an ETag present Last-Modified is
// dropped too, the tag being the stronger validator.
void notModified(Response& res) {
  auto& h = res.headers();
  h.erase("Content-Type");
  h.erase("Content-Length");
  if (!res.header("ETag").empty()) h.erase("Last-Modified");
  res.setStatus(304);
  res.setBody({});
}

// Answers 304/412 when a precondition decides; true when it did.
bool answeredByPreconditions(const Request& req, Response& res, const Meta& m) {
  // The order matters: a date header is consulted only when its tag counterpart gave None. A
  // matching If-Match therefore overrides an If-Unmodified-Since that would have failed.
  Check c = checkIfMatch(req, m);
  if (c == Check::None) c = checkIfUnmodifiedSince(req, m);
  if (c == Check::False) {
    res.setStatus(412);
    return true;
  }
  c = checkIfNoneMatch(req, m);
  if (c == Check::False) {
    // A matching tag means "use your copy" to a reader, but to other methods it means the
    // condition for acting failed.
    if (isGetOrHead(req)) {
      notModified(res);
    } else {
      res.setStatus(412);
    }
    return true;
  }
  // An If-None-Match that was present and did not match gives True, which keeps an older
  // If-Modified-Since from turning changed content into a 304.
  if (c == Check::None && checkIfModifiedSince(req, m) == Check::False) {
    notModified(res);
    return true;
  }
  return false;
}

struct ByteRange {
  std::uint64_t start, length;
};

// Both errors answer 416, but only NoOverlap, a well-formed range outside the content, tells the
// client the real size.
enum class RangeError { None, Invalid, NoOverlap };

// Digits only, through to the end of the text: signs, trailing characters and values beyond 64
// bits give nullopt, which parseRange reports as Invalid.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "bytes=a-b,c-,-n" against a size.
std::pair<std::vector<ByteRange>, RangeError> parseRange(std::string_view h, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!h.starts_with(kPrefix)) return {{}, RangeError::Invalid};
  std::vector<ByteRange> out;
  bool overlapMissed = false;
  for (std::string_view part : str::split(h.substr(kPrefix.size()), ',')) {
    part = str::trimSpace(part);
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string_view::npos) return {{}, RangeError::Invalid};
    auto first = str::trimSpace(part.substr(0, dash));
    auto last = str::trimSpace(part.substr(dash + 1));
    if (first.empty()) {  // the final n bytes
      auto n = number(last);
      if (!n) return {{}, RangeError::Invalid};
      // "-0" asks for no bytes at all, so it counts as a range that misses.
      if (*n == 0) {
        overlapMissed = true;
        continue;
      }
      // A suffix longer than the content means all of it. For size 1000, "-200" gives start 800,
      // length 200, and "-5000" gives start 0, length 1000.
      std::uint64_t len = std::min(*n, size);
      out.push_back({size - len, len});
      continue;
    }
    auto s = number(first);
    if (!s) return {{}, RangeError::Invalid};
    // A start past the end is skipped, not fatal, so other ranges in the list can still be served.
    // It also guarantees size is at least 1 below, so size - 1 cannot wrap.
    if (*s >= size) {
      overlapMissed = true;
      continue;
    }
    std::uint64_t end = size - 1;
    if (!last.empty()) {
      auto e = number(last);
      if (!e || *e < *s) return {{}, RangeError::Invalid};
      // Both ends are inclusive and the last one is clamped: for size 1000, "900-2000" ends at 999
      // and has length 999 - 900 + 1 = 100.
      end = std::min(*e, size - 1);
    }
    out.push_back({*s, end - *s + 1});
  }
  // Reached with nothing collected and nothing missed, as for "bytes=", the result is an empty
  // list without error, and serveContent sends the whole file.
  if (out.empty() && overlapMissed) return {{}, RangeError::NoOverlap};
  return {out, RangeError::None};
}

using BodySetter = std::function<void(Response&, std::string_view)>;

// The validators are set before the preconditions run so that a 304 carries them as well. A
// Content-Type already on the response wins over the one derived from the name.
void serveContent(const Request& req, Response& res, const Meta& m, std::string_view data,
                  const BodySetter& setBody) {
  if (!m.etag.empty()) res.setHeader("ETag", m.etag);
  if (m.modTime) res.setHeader("Last-Modified", formatHttpDate(*m.modTime));
  if (answeredByPreconditions(req, res, m)) return;
  if (res.header("Content-Type").empty()) res.setHeader("Content-Type", contentTypeFor(m.name));
  res.setHeader("Accept-Ranges", "bytes");

  std::string_view range = req.header("Range");
  if (range.empty() || !isGetOrHead(req) || !rangeStillValid(req, m)) {
    res.setStatus(200);
    return setBody(res, data);
  }
  auto [ranges, err] = parseRange(range, data.size());
  if (err != RangeError::None) {
    if (err == RangeError::NoOverlap) {
      res.setHeader("Content-Range", fmt::format("bytes */{}", data.size()));
    }
    res.headers().erase("Accept-Ranges");
    return sendText(
        res, 416,
        err == RangeError::NoOverlap ? "invalid range: failed to overlap" : "invalid range");
  }
  if (ranges.size() != 1) {  // none usable, or several: the whole file
    res.setStatus(200);
    return setBody(res, data);
  }
  const ByteRange r = ranges.front();
  // The header names the last byte, not the length: start 800 and length 200 of 1000 bytes read
  // "bytes 800-999/1000".
  res.setHeader("Content-Range",
                fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, data.size()));
  res.setStatus(206);
  setBody(res, data.substr(r.start, r.length));
}

// The tag is the hash as 16 hex digits followed by the size in hex, in quotes: 4096 bytes end in
// 1000. Iterating as unsigned char keeps bytes from 0x80 up from being sign-extended into the
// hash.
std::string etagOf(std::string_view data) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("\"{:016x}{:x}\"", h, data.size());
}

// Embedded bytes never change, so each file's tag is computed once.
const std::string& cachedEtag(const embedded::File& f) {
  // Keyed by the address of the bytes, so a file and its gzip twin have separate entries. The
  // returned reference stays valid after the lock is released: entries are never erased, and an
  // unordered_map keeps its elements in place when it grows.
  static std::mutex mu;
  static std::unordered_map<const char*, std::string> tags;
  std::lock_guard lock(mu);
  auto [it, added] = tags.try_emplace(f.data.data());
  if (added) it->second = etagOf(f.data);
  return it->second;
}


}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "application/x-yaml"},
      {".yml", "application/x-yaml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".otf", "font/otf"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  // Only a dot in the last path segment starts an extension: "v1.2/readme" has none. The extension
  // is lowercased before the lookup, so "A.PNG" is image/png.
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string ext = str::toLower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

void serveEmbedded(const Request& req, Response& res, const embedded::File& file) {
  Meta m{file.path, std::nullopt, cachedEtag(file)};
  serveContent(req, res, m, file.data,
               [](Response& r, std::string_view bytes) { r.setStaticBody(bytes); });
}

bool acceptsGzip(const Request& req) {
  for (std::string_view part : str::split(req.header("Accept-Encoding"), ',')) {
    std::string_view coding = str::trimSpace(part.substr(0, part.find(';')));
    if (!str::equalFoldAscii(coding, "gzip") && !str::equalFoldAscii(coding, "x-gzip") && coding != "*") {
      continue;
    }
    // q=0 (q=0.0, q=0.000) refuses the coding; any other weight takes it.
    auto semi = part.find(';');
    if (semi == std::string_view::npos) return true;
    std::string_view param = str::trimSpace(part.substr(semi + 1));
    if (param.size() < 2 || !str::equalFoldAscii(param.substr(0, 2), "q=")) return true;
    std::string_view q = str::trimSpace(param.substr(2));
    return q.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

void serveEmbeddedCompressed(const Request& req, Response& res,
                             const std::vector<embedded::File>& tree, const embedded::File& file) {
  std::string twinName = std::string(file.path) + ".gz";
  const embedded::File* twin = embedded::find(tree, twinName);
  if (!twin) return serveEmbedded(req, res, file);
  // Added before the client's choice is known, so that a cache keeps the plain and the compressed
  // answer apart whichever it sees first.
  res.addHeader("Vary", "Accept-Encoding");
  if (!acceptsGzip(req)) return serveEmbedded(req, res, file);
  res.setHeader("Content-Encoding", "gzip");
  // The name is the original's, so the content type is not that of a .gz file, while the tag comes
  // from the twin's bytes. Ranges count compressed bytes too.
  Meta m{file.path, std::nullopt, cachedEtag(*twin)};
  serveContent(req, res, m, twin->data,
               [](Response& r, std::string_view bytes) { r.setStaticBody(bytes); });
}

void serveFile(const Request& req, Response& res, const std::filesystem::path& path) {
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in || std::filesystem::is_directory(path, ec)) return notFound(res);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return notFound(res);
  // HTTP dates have whole seconds. Kept at 12:00:00.7, the time would be later than the 12:00:00
  // the client sends back, and the file would look modified on each request.
  auto modTime = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(mtime));
  std::string name = path.filename().string();
  Meta m{name, modTime, {}};
  serveContent(req, res, m, data,
               [](Response& r, std::string_view bytes) { r.setBody(std::string(bytes)); });
}

}  // namespace evenko::http
