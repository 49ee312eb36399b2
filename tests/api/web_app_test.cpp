// The embedded web application outside /api.

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/embedded.hpp"
#include "test_server.hpp"

namespace evenko::testing {
namespace {

// A hashed script of the embedded build (its name changes with every build).
std::string someAsset() {
  for (const auto& f : embedded::webDist()) {
    if (f.path.starts_with("assets/") && f.path.ends_with(".js")) return "/" + std::string(f.path);
  }
  return {};
}

class WebAppTest : public ::testing::Test {
 protected:
  static api::Settings settings() {
    api::Settings s;
    s.instanceType = "offline";
    return s;
  }
  ApiServer server_{settings()};
  const std::string index_ = std::string(embedded::find(embedded::webDist(), "index.html")->data);
};

TEST_F(WebAppTest, ServesPagesFilesAndRefusals) {
  const std::string asset = someAsset();
  ASSERT_FALSE(asset.empty());
  struct Case {
    std::string name, method, path;
    int status;
    std::string cacheControl, contentType;
    bool isIndex;
  };
  const std::string noCache = "no-store, must-revalidate";
  const std::string immutable = "public, max-age=31536000, immutable";
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"root", "GET", "/", 200, noCache, html, true},
      {"app route", "GET", "/event/12/scan", 200, noCache, html, true},
      {"app route with query", "GET", "/vote-car/A1-3?x=1", 200, noCache, html, true},
      {"trailing slash", "GET", "/auto/", 200, noCache, html, true},
      {"any method", "POST", "/login", 200, noCache, html, true},
      {"hashed asset", "GET", asset, 200, immutable, "text/javascript; charset=utf-8", false},
      {"icon", "GET", "/favicon.svg", 200, immutable, "image/svg+xml", false},
      {"missing asset", "GET", "/assets/index-none.js", 404, "no-store", text, false},
      {"ap but not api", "GET", "/apple-touch-icon.png", 404, "no-store", text, false},
      {"directory", "GET", "/assets.d/x.y/", 200, noCache, html, true},
      {"api prefix refused", "GET", "/apidocs", 404, "", text, false},
      {"api prefix with dot refused", "GET", "/api.json", 404, "", text, false},
  };
  for (const auto& c : cases) {
    Reply r = request(server_.port(), c.method, c.path);
    EXPECT_EQ(c.status, r.status) << c.name;
    EXPECT_EQ(c.cacheControl, r.header("Cache-Control")) << c.name;
    EXPECT_EQ(c.contentType, r.header("Content-Type")) << c.name;
    EXPECT_EQ(c.isIndex, r.body == index_) << c.name;
    if (c.status == 404) {
      EXPECT_EQ("404 page not found\n", r.body) << c.name;
    }
    if (c.cacheControl == noCache) {
      EXPECT_EQ("no-cache", r.header("Pragma")) << c.name;
      EXPECT_EQ("0", r.header("Expires")) << c.name;
    }
  }
}

TEST_F(WebAppTest, IndexFileRedirectsToRoot) {
  Reply r = request(server_.port(), "GET", "/index.html?from=mail");
  EXPECT_EQ(301, r.status);
  EXPECT_EQ("/?from=mail", r.header("Location"));
}

TEST_F(WebAppTest, AssetsAnswerConditionalAndRangeRequests) {
  const std::string asset = someAsset();
  Reply full = request(server_.port(), "GET", asset);
  ASSERT_EQ(200, full.status);
  const std::string etag = full.header("ETag");
  ASSERT_FALSE(etag.empty());

  Reply cached = request(server_.port(), "GET", asset, {}, {{"If-None-Match", etag}});
  EXPECT_EQ(304, cached.status);
  EXPECT_EQ("", cached.body);

  Reply part = request(server_.port(), "GET", asset, {}, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(206, part.status);
  EXPECT_EQ(full.body.substr(0, 10), part.body);
  EXPECT_EQ(fmt::format("bytes 0-9/{}", full.body.size()), part.header("Content-Range"));

  Reply beyond = request(server_.port(), "GET", asset, {},
                         {{"Range", fmt::format("bytes={}-", full.body.size())}});
  EXPECT_EQ(416, beyond.status);
}

std::string gunzip(std::string_view in) {
  z_stream z{};
  EXPECT_EQ(Z_OK, inflateInit2(&z, 16 + MAX_WBITS));
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(Z_STREAM_END, rc);
  inflateEnd(&z);
  return out;
}

TEST_F(WebAppTest, TextFilesGoOutGzippedToClientsThatTakeIt) {
  // The main bundle, the largest script: the build always writes its gzip twin.
  const embedded::File* big = nullptr;
  for (const auto& f : embedded::webDist()) {
    if (f.path.ends_with(".js") && (!big || f.data.size() > big->data.size())) big = &f;
  }
  ASSERT_NE(nullptr, big);
  ASSERT_NE(nullptr, embedded::find(embedded::webDist(), std::string(big->path) + ".gz"));
  const std::string path = "/" + std::string(big->path);
  struct Case {
    std::string acceptEncoding;
    bool gzipped;
  };
  const Case cases[] = {
      {"gzip, deflate, br", true}, {"br;q=1.0, GZIP;q=0.5", true}, {"*", true},
      {"gzip;q=0, identity", false}, {"gzip;q=0.000", false},      {"br", false},
  };
  for (const auto& c : cases) {
    Reply r = request(server_.port(), "GET", path, {}, {{"Accept-Encoding", c.acceptEncoding}});
    ASSERT_EQ(200, r.status) << c.acceptEncoding;
    EXPECT_EQ(c.gzipped ? "gzip" : "", r.header("Content-Encoding")) << c.acceptEncoding;
    EXPECT_EQ("Accept-Encoding", r.header("Vary")) << c.acceptEncoding;
    EXPECT_EQ("text/javascript; charset=utf-8", r.header("Content-Type")) << c.acceptEncoding;
    EXPECT_TRUE((c.gzipped ? gunzip(r.body) : r.body) == big->data) << c.acceptEncoding;
  }
  // Pages of the app (index.html) too; without Accept-Encoding the plain bytes.
  Reply page = request(server_.port(), "GET", "/event/3/scan", {}, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ("gzip", page.header("Content-Encoding"));
  EXPECT_EQ(index_, gunzip(page.body));
  EXPECT_EQ(index_, request(server_.port(), "GET", "/event/3/scan").body);
}

}  // namespace
}  // namespace evenko::testing
