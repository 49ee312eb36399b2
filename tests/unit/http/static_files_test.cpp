/*
 * Checks how embedded and on-disk files are served, including ranges, preconditions, content types
 * and HTTP dates. Embedded cases send a hand-built request for one ten-byte file and compare
 * status, body and Content-Range. Disk cases use a fixture that writes a temporary file with a
 * fixed modification time, so date headers can be compared as literal text. Entity tags are read
 * from a real response first and then sent back in later requests.
 */
#include "http/static_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace evenko::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Response serveWith(const embedded::File& f, std::string_view method, const Headers& headers) {
  RawRequest raw{boost::beast::http::verb::get, "/" + std::string(f.path), 11};
  // Replaces the verb given above, so one helper serves GET and POST cases alike. The 11 in the
  // constructor is Beast's notation for HTTP/1.1.
  raw.method_string(method);
  for (const auto& [k, v] : headers) raw.set(k, v);
  Request req(std::move(raw));
  Response res;
  serveEmbedded(req, res, f);
  return res;
}

// Each byte equals its own offset, so an expected body can be read straight from the range: bytes
// 7 to 9 are "789".
const embedded::File kFile{"assets/app-1a2b.js", "0123456789"};

std::string etag() { return std::string(serveWith(kFile, "GET", {}).header("ETag")); }

TEST(StaticFiles, ServesWholeFileWithTypeAndTag) {
  Response res = serveWith(kFile, "GET", {});
  EXPECT_EQ(200, res.status());
  EXPECT_EQ("0123456789", res.body());
  EXPECT_EQ("text/javascript; charset=utf-8", res.header("Content-Type"));
  EXPECT_EQ("bytes", res.header("Accept-Ranges"));
  // A leading quote means a strong tag; a weak one would start with W/.
  EXPECT_TRUE(res.header("ETag").starts_with("\""));
}

TEST(StaticFiles, HonoursRangesAndPreconditions) {
  struct Case {
    std::string name, method;
    Headers headers;
    int status;
    std::string body, contentRange;
  };
  const std::string tag = etag();
  const Case cases[] = {
      {"first bytes", "GET", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
      {"open end", "GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", "GET", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {"end beyond size is cut", "GET", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"several ranges give the whole file",
       "GET",
       {{"Range", "bytes=0-1,4-5"}},
       200,
       "0123456789",
       ""},
      {"start beyond size",
       "GET",
       {{"Range", "bytes=10-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */10"},
      {"malformed", "GET", {{"Range", "bytes=x-1"}}, 416, "invalid range\n", ""},
      {"other unit", "GET", {{"Range", "lines=1-2"}}, 416, "invalid range\n", ""},
      {"range ignored for POST", "POST", {{"Range", "bytes=0-3"}}, 200, "0123456789", ""},
      {"stale If-Range gives whole file",
       "GET",
       {{"Range", "bytes=0-3"}, {"If-Range", "\"other\""}},
       200,
       "0123456789",
       ""},
      {"current If-Range keeps range",
       "GET",
       {{"Range", "bytes=0-3"}, {"If-Range", tag}},
       206,
       "0123",
       "bytes 0-3/10"},
      {"If-None-Match hit", "GET", {{"If-None-Match", tag}}, 304, "", ""},
      {"If-None-Match weak hit", "GET", {{"If-None-Match", "W/" + tag}}, 304, "", ""},
      {"If-None-Match in list", "GET", {{"If-None-Match", "\"x\", " + tag}}, 304, "", ""},
      {"If-None-Match miss", "GET", {{"If-None-Match", "\"x\""}}, 200, "0123456789", ""},
      {"If-None-Match hit on POST", "POST", {{"If-None-Match", tag}}, 412, "", ""},
      {"If-Match miss", "GET", {{"If-Match", "\"x\""}}, 412, "", ""},
      {"If-Match hit", "GET", {{"If-Match", tag}}, 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    Response res = serveWith(kFile, c.method, c.headers);
    EXPECT_EQ(c.status, res.status()) << c.name;
    EXPECT_EQ(c.body, res.body()) << c.name;
    // An empty expectation stands for a response without Content-Range.
    EXPECT_EQ(c.contentRange, res.header("Content-Range")) << c.name;
  }
}

TEST(StaticFiles, NotModifiedDropsContentHeaders) {
  Response res = serveWith(kFile, "GET", {{"If-None-Match", etag()}});
  EXPECT_EQ(304, res.status());
  EXPECT_EQ("", res.header("Content-Type"));
  // The tag must survive on a 304 and be the same from one request to the next, or clients could
  // not revalidate again.
  EXPECT_EQ(etag(), res.header("ETag"));
}

TEST(StaticFiles, ContentTypesByExtension) {
  // The extension is compared without regard to case, and a dot in a directory name, as in
  // "dir.d/file", does not count as one.
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"f.svg", "image/svg+xml"},
      {"b.WEBP", "image/webp"},
      {"font.otf", "font/otf"},
      {"p.pdf", "application/pdf"},
      {"x.unknown", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(want, contentTypeFor(name)) << name;
}

TEST(StaticFiles, HttpDatesRoundTrip) {
  auto t = parseHttpDate("Mon, 02 Jan 2006 15:04:05 GMT");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ("Mon, 02 Jan 2006 15:04:05 GMT", formatHttpDate(*t));
  // Rejected are empty text, an unknown month, a day the month does not have, and the older date
  // form with a full weekday name.
  for (std::string_view bad : {"", "Mon, 02 Foo 2006 15:04:05 GMT", "Mon, 31 Feb 2006 15:04:05 GMT",
                               "Monday, 02-Jan-06 15:04:05 GMT"}) {
    EXPECT_FALSE(parseHttpDate(bad).has_value()) << bad;
  }
}

class DiskFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("evenko-static-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    file_ = dir_ / "policy.pdf";
    // The temporary stream closes at the end of this statement. The time must be set after that,
    // because a later write would change it again.
    std::ofstream(file_, std::ios::binary) << "%PDF-1.4 policy";
    const std::chrono::sys_seconds noon =
        std::chrono::sys_days{std::chrono::year(2024) / 3 / 1} + std::chrono::hours(12);
    std::filesystem::last_write_time(file_, std::chrono::file_clock::from_sys(noon));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Response get(const std::filesystem::path& p, const Headers& headers = {}) {
    // The request path has no extension, so the content type expected by the tests has to come
    // from the path of the file on disk.
    RawRequest raw{boost::beast::http::verb::get, "/api/policy", 11};
    for (const auto& [k, v] : headers) raw.set(k, v);
    Request req(std::move(raw));
    Response res;
    serveFile(req, res, p);
    return res;
  }

  std::filesystem::path dir_, file_;
};

TEST_F(DiskFileTest, ServesWithModificationTime) {
  Response res = get(file_);
  EXPECT_EQ(200, res.status());
  EXPECT_EQ("%PDF-1.4 policy", res.body());
  EXPECT_EQ("Fri, 01 Mar 2024 12:00:00 GMT", res.header("Last-Modified"));
  EXPECT_EQ("application/pdf", res.header("Content-Type"));
}

TEST_F(DiskFileTest, ConditionalOnModificationTime) {
  // An equal time counts as not modified, and one second earlier already gives the full response.
  // If-Range accepts the exact date in place of a tag and then keeps the range.
  EXPECT_EQ(304, get(file_, {{"If-Modified-Since", "Fri, 01 Mar 2024 12:00:00 GMT"}}).status());
  EXPECT_EQ(200, get(file_, {{"If-Modified-Since", "Fri, 01 Mar 2024 11:59:59 GMT"}}).status());
  EXPECT_EQ(412, get(file_, {{"If-Unmodified-Since", "Thu, 29 Feb 2024 00:00:00 GMT"}}).status());
  EXPECT_EQ(
      206,
      get(file_, {{"Range", "bytes=0-3"}, {"If-Range", "Fri, 01 Mar 2024 12:00:00 GMT"}}).status());
}

TEST_F(DiskFileTest, MissingFileOrDirectoryIsNotFound) {
  // A directory exists on disk but must be answered just like a missing file.
  for (const auto& p : {dir_ / "absent.pdf", dir_}) {
    Response res = get(p);
    EXPECT_EQ(404, res.status()) << p;
    EXPECT_EQ("404 page not found\n", res.body()) << p;
  }
}

}  // namespace
}  // namespace evenko::http
