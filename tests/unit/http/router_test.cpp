/*
 * Checks route selection, mounting, middleware order and body limits of the router without a
 * network. The handlers write their own name and parameters into the body, so comparing the body
 * shows which route won and what it captured. The fixture fills an inner router, moves it under
 * "/api" of the outer one, and adds a catch-all beside it. Tests that need other limits or
 * middlewares build their own routers.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/respond.hpp"

namespace evenko::http {
namespace {

// A handler that names itself and echoes its parameters, so a test sees which route won.
Handler named(std::string name) {
  // The name is captured by value because the handler is stored in a router and runs long after
  // this function has returned.
  return [name](Request& req, Response& res) {
    std::string body = name;
    // The fixed order of this list makes the expected text predictable, whatever the order in the
    // pattern. Empty parameters are left out, so "/api/swagger/" gives just "swagger".
    for (std::string_view p : {"id", "eventID", "code", "token", "*"}) {
      if (!req.param(p).empty()) body += fmt::format(" {}={}", p, req.param(p));
    }
    res.setBody(body);
  };
}

Response serve(const Router& r, std::string_view method, std::string_view target) {
  Request req = Request::make(method, target);
  Response res;
  r.serve(req, res);
  return res;
}

std::vector<std::string> allowOf(const Response& res) {
  std::vector<std::string> out;
  // Goes through every header field because Allow may occur several times, and each value has to
  // become its own entry.
  for (const auto& f : res.headers()) {
    if (f.name_string() == "Allow") out.emplace_back(f.value());
  }
  return out;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // The inner router must be complete before it is moved into root_; r was obtained from api and
    // is not used after the move.
    Router api;
    Routes r = api.routes();
    r.get("/events", named("list"));
    r.post("/events", named("create"));
    r.get("/events/active", named("active"));
    r.get("/events/{id}/stats", named("stats"));
    r.post("/events/{eventID}/draw", named("draw"));
    r.get("/events/{eventID}/tickets/{code}", named("ticket"));
    r.get("/car-events/active", named("car-active"));
    r.put("/car-events/{id}", named("car-update"));
    r.get("/swagger/*", named("swagger"));
    root_.mount("/api", std::move(api));
    root_.routes().any("/*", named("static"));
  }
  Router root_;
};

TEST_F(RouterTest, PicksRouteAndParameters) {
  struct Case {
    std::string name, method, target, want;
  };
  // For PUT "/api/car-events/active" the literal route exists with GET alone, so the search has to
  // go on to "{id}" and capture "active". "/apidocs" shares the letters of the mount but not a
  // whole segment, so it reaches the outer catch-all.
  const Case cases[] = {
      {"literal", "GET", "/api/events", "list"},
      {"same path other method", "POST", "/api/events", "create"},
      {"literal beats parameter", "GET", "/api/events/active", "active"},
      {"parameter", "GET", "/api/events/42/stats", "stats id=42"},
      {"other parameter name in same place", "POST", "/api/events/7/draw", "draw eventID=7"},
      {"two parameters", "GET", "/api/events/3/tickets/A0031234", "ticket eventID=3 code=A0031234"},
      {"parameter where a literal only has another method", "PUT", "/api/car-events/active",
       "car-update id=active"},
      {"trailing star takes the rest", "GET", "/api/swagger/a/b.js", "swagger *=a/b.js"},
      {"trailing star takes an empty rest", "GET", "/api/swagger/", "swagger"},
      {"query is not part of the path", "GET", "/api/events/5/stats?x=1", "stats id=5"},
      {"outside the mount", "DELETE", "/event/12/scan", "static *=event/12/scan"},
      {"prefix without separator is not the mount", "GET", "/apidocs", "static *=apidocs"},
      {"root", "GET", "/", "static"},
  };
  for (const auto& c : cases) {
    Response res = serve(root_, c.method, c.target);
    EXPECT_EQ(200, res.status()) << c.name;
    EXPECT_EQ(c.want, res.body()) << c.name;
  }
}

TEST_F(RouterTest, AnswersNotFoundInsideTheMount) {
  for (std::string_view target : {"/api/nothing", "/api", "/api/", "/api/swagger",
                                  "/api/events//stats", "/api/events/1/stats/more"}) {
    Response res = serve(root_, "GET", target);
    EXPECT_EQ(404, res.status()) << target;
    EXPECT_EQ("404 page not found\n", res.body()) << target;
    EXPECT_EQ("text/plain; charset=utf-8", res.header("Content-Type")) << target;
  }
}

TEST_F(RouterTest, AnswersMethodNotAllowedWithAllow) {
  Response res = serve(root_, "DELETE", "/api/events");
  EXPECT_EQ(405, res.status());
  EXPECT_EQ("", res.body());
  EXPECT_EQ((std::vector<std::string>{"GET", "POST"}), allowOf(res));

  // HEAD is not served by the GET route; it gets 405 like other unregistered methods.
  res = serve(root_, "HEAD", "/api/events/1/stats");
  EXPECT_EQ(405, res.status());
  EXPECT_EQ(std::vector<std::string>{"GET"}, allowOf(res));
}

TEST_F(RouterTest, ReportsMatchedPatternWithMountPrefix) {
  // The request is built here and not through serve(), since the matched pattern is read back from
  // the request afterwards.
  Request req = Request::make("GET", "/api/events/9/stats");
  Response res;
  root_.serve(req, res);
  EXPECT_EQ("/api/events/{id}/stats", req.pattern());
}

TEST(Router, GroupMiddlewaresRunInOrderOnlyForTheirRoutes) {
  Router r;
  auto mark = [](std::string m) -> Middleware {
    return [m](Request& req, Response& res, Next next) {
      res.write(m);
      next(req, res);
    };
  };
  Routes base = r.routes();
  // Each with() yields a new group and leaves base as it was, so "/open" answers "h" while
  // "/closed" passes a, then b, then the handler: "abh".
  Routes guarded = base.with({mark("a")}).with({mark("b")});
  base.get("/open", [](Request&, Response& res) { res.write("h"); });
  guarded.get("/closed", [](Request&, Response& res) { res.write("h"); });
  EXPECT_EQ("h", serve(r, "GET", "/open").body());
  EXPECT_EQ("abh", serve(r, "GET", "/closed").body());
}

TEST(Router, BodyLimitFollowsTheRoute) {
  Router api(100);
  api.routes().post("/sync/push", named("push"), RouteOptions{.bodyLimit = 5000, .admit = {}});
  api.routes().post("/login", named("login"));
  Router root(100);
  root.mount("/api", std::move(api));
  EXPECT_EQ(5000u, root.bodyLimit("POST", "/api/sync/push"));
  EXPECT_EQ(100u, root.bodyLimit("POST", "/api/login"));
  // A limit belongs to method and path together. GET has no route here, so the router's default of
  // 100 applies, not the 5000 of POST.
  EXPECT_EQ(100u, root.bodyLimit("GET", "/api/sync/push"));
  EXPECT_EQ(100u, root.bodyLimit("POST", "/elsewhere"));
}

TEST(Router, RefusesTooLargeBodyAfterGroupGuards) {
  Router r;
  Middleware deny = [](Request&, Response& res, Next) {
    sendError(res, Error::of(ErrUnauthorized));
  };
  r.routes().post("/open", named("open"));
  r.routes().with({deny}).post("/guarded", named("guarded"));
  // The size refusal comes after the group's middlewares: the guarded route answers 401 from deny,
  // and 413 shows up where no guard has answered first.
  for (auto [target, want] : {std::pair{"/open", 413}, std::pair{"/guarded", 401}}) {
    Request req = Request::make("POST", target);
    req.setBodyTooLarge(true);
    Response res;
    r.serve(req, res);
    EXPECT_EQ(want, res.status()) << target;
  }
}

}  // namespace
}  // namespace evenko::http
