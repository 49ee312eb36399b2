// Version, policy, VK callback, the API document and its viewer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/version.hpp"
#include "core/embedded.hpp"
#include "test_server.hpp"

namespace evenko::testing {
namespace {

// The instance id, instance type and confirmation text come back word for word in replies expected
// below, so they have to be changed together with those tests.
api::Settings baseSettings() {
  api::Settings s;
  s.instanceID = "Z9";
  s.instanceType = "online";
  s.vkConfirmation = "0f1e2d3c";
  return s;
}

TEST(Version, VersionAndHealthAnswerTheSameObject) {
  ApiServer server(baseSettings());
  // Doubled braces are fmt's way of writing single ones. The newline is added outside the raw
  // string, where \n would stay a backslash and an n. The text is compared as a whole, so the
  // order of the members counts too.
  const std::string want =
      fmt::format(
          R"({{"build_time":"{}","commit":"{}","instance_id":"Z9","instance_type":"online","version":"{}"}})",
          version::BuildTime, version::CommitSHA, version::Version) +
      "\n";
  for (std::string_view path : {"/api/version", "/api/health"}) {
    Reply r = request(server.port(), "GET", path);
    EXPECT_EQ(200, r.status) << path;
    EXPECT_EQ("application/json", r.header("Content-Type")) << path;
    EXPECT_EQ(want, r.body) << path;
  }
}

class PolicyTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the directory is made and removed every
  // time. The pid alone is enough in its name, because tests of one process run one after another.
  PolicyTest() {
    dir_ = std::filesystem::temp_directory_path() / ("evenko-policy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // server reads it.
    std::ofstream(dir_ / "policy.pdf", std::ios::binary) << "%PDF-1.7 test policy";
  }
  ~PolicyTest() override { std::filesystem::remove_all(dir_); }

  api::Settings withPolicyAt(const std::filesystem::path& p) {
    api::Settings s = baseSettings();
    s.policyPath = p;
    return s;
  }

  std::filesystem::path dir_;
};

TEST_F(PolicyTest, DispositionFollowsDownloadParameter) {
  ApiServer server(withPolicyAt(dir_ / "policy.pdf"));
  // Only the exact text "true" turns the reply into a download; "1" and "TRUE" still show the file
  // inline.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/policy", "inline; filename=\"policy.pdf\""},
      {"/api/policy?download=true", "attachment; filename=\"policy.pdf\""},
      {"/api/policy?download=1", "inline; filename=\"policy.pdf\""},
      {"/api/policy?download=TRUE", "inline; filename=\"policy.pdf\""},
  };
  for (const auto& [target, want] : cases) {
    Reply r = request(server.port(), "GET", target);
    EXPECT_EQ(200, r.status) << target;
    EXPECT_EQ(want, r.header("Content-Disposition")) << target;
    EXPECT_EQ("application/pdf", r.header("Content-Type")) << target;
    EXPECT_EQ("%PDF-1.7 test policy", r.body) << target;
    // The value depends on when the file was written, so only its presence is checked.
    EXPECT_FALSE(r.header("Last-Modified").empty()) << target;
  }
  // Both ends of a byte range count, so 0-3 asks for four bytes, "%PDF".
  Reply r = request(server.port(), "GET", "/api/policy", {}, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(206, r.status);
  EXPECT_EQ("%PDF", r.body);
}

TEST_F(PolicyTest, MissingFileIsNotFound) {
  // The path is set but no file is there: the server still has to start, and only the request
  // fails.
  ApiServer server(withPolicyAt(dir_ / "absent.pdf"));
  Reply r = request(server.port(), "GET", "/api/policy");
  EXPECT_EQ(404, r.status);
  EXPECT_EQ("404 page not found\n", r.body);
}

TEST(VkCallback, AnswersConfirmationAndChecksSecretWhenSet) {
  struct Case {
    std::string name, secret, body;
    int status;
    std::string reply;
    bool logged;
  };
  const Case cases[] = {
      {"no secret configured", "", "anything at all", 200, "0f1e2d3c", true},
      {"matching secret", "s3", R"({"type":"message_new","secret":"s3"})", 200, "0f1e2d3c", true},
      {"wrong secret", "s3", R"({"type":"message_new","secret":"s4"})", 403,
       "{\"error\":\"forbidden\"}\n", false},
      {"missing secret", "s3", R"({"type":"message_new"})", 403, "{\"error\":\"forbidden\"}\n",
       false},
      {"body not JSON", "s3", "secret=s3", 403, "{\"error\":\"forbidden\"}\n", false},
  };
  // The secret is a setting, so each case needs its own server. An empty secret turns the check
  // off, and even a body that isn't JSON then gets the confirmation text.
  for (const auto& c : cases) {
    api::Settings s = baseSettings();
    s.vkSecret = c.secret;
    ApiServer server(s);
    LogCapture logs;
    Reply r = request(server.port(), "POST", "/api/vk/callback", c.body);
    EXPECT_EQ(c.status, r.status) << c.name;
    EXPECT_EQ(c.reply, r.body) << c.name;
    // The message marks accepted calls only; a refused one must not be logged as received.
    EXPECT_EQ(c.logged, !logs.withMsg("VK callback received").empty()) << c.name;
  }
}

TEST(ApiDocument, ServedByteForByte) {
  ApiServer server(baseSettings());
  Reply r = request(server.port(), "GET", "/api/openapi.yaml");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("application/x-yaml", r.header("Content-Type"));
  EXPECT_TRUE(r.body.starts_with("openapi: 3.0.3\n"));
  // Without the variable the comparison with the source file is left out, and only the type and
  // the first line are checked.
  if (const char* src = std::getenv("EVENKO_SOURCE_DIR")) {
    std::ifstream in(std::filesystem::path(src) / "src/assets/openapi.yaml", std::ios::binary);
    // The extra parentheses keep this from being read as the declaration of a function.
    std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, r.body);
  }
}

// The viewer is Swagger UI from the embedded web build, reachable only through its route.
TEST(ApiDocument, ViewerIsServedFromTheWebBuild) {
  ApiServer server(baseSettings());
  for (std::string_view path : {"/api/swagger/", "/api/swagger/index.html"}) {
    Reply r = request(server.port(), "GET", path);
    EXPECT_EQ(200, r.status) << path;
    EXPECT_EQ("text/html; charset=utf-8", r.header("Content-Type")) << path;
    EXPECT_EQ("no-cache", r.header("Cache-Control")) << path;
    EXPECT_NE(std::string::npos, r.body.find("src=\"swagger-ui-bundle.js\"")) << path;
    EXPECT_NE(std::string::npos, r.body.find("src=\"init.js\"")) << path;
  }
  // The page names its scripts relative to itself, so the closing slash matters: from /api/swagger
  // a browser would look for /api/init.js instead of /api/swagger/init.js.
  Reply bare = request(server.port(), "GET", "/api/swagger");
  EXPECT_EQ(301, bare.status);
  EXPECT_EQ("/api/swagger/", bare.header("Location"));
  // The viewer has to point at the route under which the document is served.
  Reply init = request(server.port(), "GET", "/api/swagger/init.js");
  EXPECT_NE(std::string::npos, init.body.find("'/api/openapi.yaml'"));

  const std::pair<std::string_view, std::string_view> files[] = {
      {"/api/swagger/init.js", "text/javascript; charset=utf-8"},
      {"/api/swagger/swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
      {"/api/swagger/swagger-ui.css", "text/css; charset=utf-8"},
  };
  for (const auto& [path, type] : files) {
    Reply r = request(server.port(), "GET", path);
    EXPECT_EQ(200, r.status) << path;
    EXPECT_EQ(type, r.header("Content-Type")) << path;
    EXPECT_EQ("no-cache", r.header("Cache-Control")) << path;
    EXPECT_FALSE(r.body.empty()) << path;
    // no-cache: the next load revalidates and costs no body.
    Reply again = request(server.port(), "GET", path, {}, {{"If-None-Match", r.header("ETag")}});
    EXPECT_EQ(304, again.status) << path;
    EXPECT_TRUE(again.body.empty()) << path;
  }

  // Missing names and tries to leave the viewer's folder.
  for (std::string_view path : {"/api/swagger/missing.js", "/api/swagger/..%2Findex.html", "/api/swagger/api/swagger/init.js",
                                "/api/swagger/swagger-ui-bundle.js.map"}) {
    // "..%2Findex.html" decodes to ../index.html, one level above the viewer's folder. It has to
    // be answered just like a name that doesn't exist.
    Reply r = request(server.port(), "GET", path);
    EXPECT_EQ(404, r.status) << path;
    EXPECT_EQ("404 page not found\n", r.body) << path;
  }
}

}  // namespace
}  // namespace evenko::testing
