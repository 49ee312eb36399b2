/*
 * Keeps routes in a tree with one level per path segment and finds the endpoint for a method and
 * path. Routes::handle wraps a handler in its middlewares and adds it to the tree; Router::match
 * turns a method and path into a RouteMatch, and serve runs that decision, making it first if the
 * request brought none. A match points at the handler inside the tree, so the router must outlive
 * it and routes should not change while requests are served. Mounted routers keep trees of their
 * own, searched before the outer one's routes.
 */
#include "http/router.hpp"

#include <map>
#include <set>

#include "core/strings.hpp"
#include "http/respond.hpp"

namespace evenko::http {

// The route tree's pieces. Not in an anonymous namespace: RouteTree, declared in the
// header, holds them.
namespace tree {

// Parameter names live here and not in the nodes, since patterns such as "/a/{id}" and
// "/a/{name}/x" share the same parameter node.
struct Endpoint {
  std::string pattern;
  std::vector<std::string> paramNames;  // in path order; "*" for the rest
  Handler handler;
  std::size_t bodyLimit = 0;
  std::function<bool(const HeaderFn&)> admit;
  bool nonBlocking = false;
};

using Endpoints = std::map<std::string, Endpoint, std::less<>>;  // by method, "*" = any

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  Endpoints endpoints;  // the path ends here
  Endpoints rest;       // a trailing "*" here
};

}  // namespace tree

using tree::Endpoint;
using tree::Endpoints;
using tree::Node;

namespace {

// An endpoint for the exact method wins over one for "*". Callers collect the allowed methods only
// after this returns null, so "*" never ends up in an Allow header.
const Endpoint* forMethod(const Endpoints& eps, std::string_view method) {
  auto it = eps.find(method);
  if (it == eps.end()) it = eps.find("*");
  return it == eps.end() ? nullptr : &it->second;
}

void collectMethods(const Endpoints& eps, std::set<std::string>& allowed) {
  for (const auto& [m, ep] : eps) allowed.insert(m);
}

std::vector<std::string_view> segments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return str::split(path, '/');
}

// The size check asks for at least one character between the braces: "{}" is a literal segment.
bool isParam(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// Wrapped directly around the handler, inside the middlewares, so a 413 still passes through
// logging and whatever else surrounds the route.
Handler refuseLargeBody(Handler h) {
  return [h = std::move(h)](Request& req, Response& res) {
    if (req.bodyTooLarge()) return sendError(res, Error::of(ErrBodyTooLarge));
    h(req, res);
  };
}

}  // namespace

struct Match {
  const Endpoint* endpoint = nullptr;
  std::vector<std::string> values;
  std::set<std::string> allowed;  // methods of path matches when no endpoint fits
};

struct RouteTree {
  std::size_t defaultBodyLimit;
  Node root;
  std::vector<std::pair<std::string, Router>> mounts;

  void add(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts) {
    Node* n = &root;
    Endpoint ep{std::string(pattern), {},
                std::move(h),         opts.bodyLimit,
                std::move(opts.admit), opts.nonBlocking};
    auto segs = segments(pattern);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      std::string_view s = segs[i];
      // Only a final "*" takes the rest of the path; anywhere else it is a literal segment.
      if (s == "*" && i + 1 == segs.size()) {
        ep.paramNames.emplace_back("*");
        // Registering the same method and pattern again replaces the earlier endpoint.
        n->rest.insert_or_assign(std::string(method), std::move(ep));
        return;
      }
      if (isParam(s)) {
        ep.paramNames.emplace_back(s.substr(1, s.size() - 2));
        if (!n->param) n->param = std::make_unique<Node>();
        n = n->param.get();
        continue;
      }
      auto& child = n->literals[std::string(s)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    n->endpoints.insert_or_assign(std::string(method), std::move(ep));
  }

  // Depth-first in precedence order; returns on the first endpoint for the method.
  bool search(const Node& n, const std::vector<std::string_view>& segs, std::size_t i,
              std::string_view method, Match& m) const {
    if (i == segs.size()) {
      if ((m.endpoint = forMethod(n.endpoints, method))) return true;
      // Failing here does not end the search. With GET "/events/new" and POST "/events/{id}", a
      // POST to "/events/new" notes GET, goes back, and matches the second route with id "new".
      collectMethods(n.endpoints, m.allowed);
      return false;
    }
    if (auto it = n.literals.find(segs[i]); it != n.literals.end()) {
      if (search(*it->second, segs, i + 1, method, m)) return true;
    }
    if (n.param && !segs[i].empty()) {
      m.values.emplace_back(segs[i]);
      if (search(*n.param, segs, i + 1, method, m)) return true;
      // Undoes the value of a branch that failed, so that values stay in step with the paramNames
      // of the endpoint found in the end.
      m.values.pop_back();
    }
    if (!n.rest.empty()) {
      if ((m.endpoint = forMethod(n.rest, method))) {
        std::string rest;
        for (std::size_t j = i; j < segs.size(); ++j) {
          if (j > i) rest += '/';
          rest.append(segs[j]);
        }
        m.values.push_back(std::move(rest));
        return true;
      }
      collectMethods(n.rest, m.allowed);
    }
    return false;
  }

  // Decides within this tree; `prefix` is where the tree is mounted.
  void match(const std::string& prefix, std::string_view method, std::string_view path,
             const HeaderFn& header, RouteMatch& out) const {
    // Mounts are tried in the order added, and the first that fits decides alone: if its tree has
    // no route, the search does not return to this one.
    for (const auto& [p, sub] : mounts) {
      if (!path.starts_with(p)) continue;
      std::string_view rest = path.substr(p.size());
      if (rest.empty()) rest = "/";
      // The prefix must end at a segment border: for a mount at "/api", "/api/x" goes on as "/x"
      // and "/api" as "/", while "/apix" leaves "x" and is passed over.
      if (rest.front() == '/') return sub.tree_->match(prefix + p, method, rest, header, out);
    }
    out.decided = true;
    out.bodyLimit = defaultBodyLimit;
    Match m;
    if (!search(root, segments(path), 0, method, m)) {
      out.allowed.assign(m.allowed.begin(), m.allowed.end());
      out.nonBlocking = true;  // a 404 or 405 waits for nothing
      return;
    }
    const Endpoint& ep = *m.endpoint;
    out.handler = &ep.handler;
    // The full pattern, mount prefix included: "/events/{id}" mounted at "/api" is reported as
    // "/api/events/{id}".
    out.pattern = prefix + ep.pattern;
    out.params.reserve(m.values.size());
    for (std::size_t i = 0; i < m.values.size(); ++i) {
      // search() pushed one value per parameter or "*" in path order, the order in which add()
      // collected the names, so the indexes agree.
      out.params.emplace_back(ep.paramNames[i], std::move(m.values[i]));
    }
    out.nonBlocking = ep.nonBlocking;
    // A refused request still gets its handler; only its body limit drops to 0. An endpoint limit
    // of 0 means none was set, and the tree's default stays.
    if (ep.admit && header && !ep.admit(header)) {
      out.bodyLimit = 0;
    } else if (ep.bodyLimit) {
      out.bodyLimit = ep.bodyLimit;
    }
  }
};

// Returns a new list and leaves this one as it was, so groups derived from the same Routes do not
// affect each other.
Routes Routes::with(std::vector<Middleware> mws) const {
  std::vector<Middleware> all = mws_;
  all.insert(all.end(), mws.begin(), mws.end());
  return Routes(tree_, std::move(all));
}

void Routes::handle(std::string_view method, std::string_view pattern, Handler h,
                    RouteOptions opts) const {
  Handler inner = opts.handlerRefusesLargeBody ? std::move(h) : refuseLargeBody(std::move(h));
  tree_->add(method, pattern, chain(mws_, std::move(inner)), opts);
}

Router::Router(std::size_t defaultBodyLimit) : tree_(std::make_unique<RouteTree>()) {
  tree_->defaultBodyLimit = defaultBodyLimit;
}
// Defaulted here because destroying the tree needs the complete RouteTree. A move passes on the
// pointer, not the tree, so Routes made earlier stay valid.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

Routes Router::routes() { return Routes(tree_.get(), {}); }

void Router::mount(std::string prefix, Router sub) {
  tree_->mounts.emplace_back(std::move(prefix), std::move(sub));
}

void Router::serve(Request& req, Response& res) const {
  RouteMatch m = req.takeMatch();
  if (!m.decided) m = match(req.method(), req.path());
  if (!m.handler) {
    if (m.allowed.empty()) return notFound(res);
    // One Allow field per method; setHeader would keep only the last.
    for (const auto& method : m.allowed) res.addHeader("Allow", method);
    res.setStatus(405);
    return;
  }
  // Set before the chain runs, so the route's middlewares can already read the pattern and
  // parameters.
  req.setRoute(std::move(m.pattern), std::move(m.params));
  (*m.handler)(req, res);
}

RouteMatch Router::match(std::string_view method, std::string_view path,
                         const HeaderFn& header) const {
  RouteMatch out;
  tree_->match("", method, path, header, out);
  return out;
}

}  // namespace evenko::http
