// Car shows, public side and outcome: the voting page's questions and votes (the voter
// named by a cookie), the results, the draw of the winning car and the stored winner.


#include "api/handler.hpp"
#include "api/params.hpp"
#include "core/digest.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "http/cookies.hpp"
#include "http/respond.hpp"
#include "service/car_event_service.hpp"
#include "storage/records.hpp"

namespace evenko::api {

namespace {

namespace bj = boost::json;

// Serves the voting page and the outcome of a show through services_.cars. A voter is known by the
// value of this cookie: ensureVoteCookie returns what the browser sent or issues a new random one,
// and GetVoteCar and PostVoteCar pass it to HasVoted and Vote. The handlers for results, draw and
// winner need only the show's id from the path and set no cookie.
constexpr std::string_view kVoteCookie = "vote_token";
constexpr std::int64_t kVoteCookieMaxAge = 2592000;  // 30 days

// The voter token the browser carries, or a new one set on the answer.
std::string ensureVoteCookie(const Request& req, Response& res) {
  // An empty cookie counts as none; otherwise all browsers sending one would be the same voter. A
  // value already present is used as it came and not set again, so its 30 days run from the first
  // answer.
  if (auto token = req.cookie(kVoteCookie); token && !token->empty()) return *token;
  http::Cookie c;
  c.name = std::string(kVoteCookie);
  c.value = random::hex(16);
  c.path = "/";
  c.maxAge = kVoteCookieMaxAge;
  c.httpOnly = true;
  c.secure = false;  // the server speaks plain HTTP; TLS, where used, ends in front of it
  c.sameSite = http::SameSite::Lax;
  http::setCookie(res, c);
  return c.value;
}

// The first address of X-Forwarded-For, else the connection's host.
std::string clientIP(const Request& req) {
  if (std::string_view fwd = req.header("X-Forwarded-For"); !fwd.empty()) {
    // Without a comma find gives npos and substr keeps the whole text; "a, b" gives "a".
    return std::string(str::trimSpace(fwd.substr(0, fwd.find(','))));
  }
  std::string_view addr = req.remoteAddr();
  if (addr.starts_with('[')) {  // [v6]:port
    const std::size_t close = addr.find(']');
    // Drops both brackets and the port: in "[ab]:80" the closing bracket is at 3, so two
    // characters are taken from position 1, "ab".
    if (close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
  }
  const std::size_t colon = addr.rfind(':');
  // Cuts a port only when the colon is the sole one: "host:80" becomes "host". An IPv6 address
  // without brackets has several colons and is kept whole, as its last group would otherwise be
  // lost.
  if (colon != std::string_view::npos && addr.find(':') == colon) {
    return std::string(addr.substr(0, colon));
  }
  return std::string(addr);
}

}  // namespace

void Handler::GetVoteCar(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto qr = services_.cars->GetQRByToken(req.ctx(), req.param("token"));
  if (!qr) return http::sendError(res, qr.error());
  // Comes after the lookup, so a token that fails it leaves no cookie behind.
  const std::string voter = ensureVoteCookie(req, res);
  // Asks about the whole show, not this card: a voter who chose another card of the same show also
  // gets has_voted true, with that card's id. Zero stands for no vote, and then voted_for_qr_id is
  // left out.
  auto votedFor = services_.cars->HasVoted(req.ctx(), qr->CarEventID, voter);
  if (!votedFor) return http::sendError(res, votedFor.error());
  bj::object out{{"car_qr", storage::toJson(*qr)}, {"has_voted", *votedFor != 0}};
  if (*votedFor != 0) out["voted_for_qr_id"] = *votedFor;
  http::sendJSON(res, 200, out);
}

void Handler::PostVoteCar(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  const std::string_view token = req.param("token");
  const std::string voter = ensureVoteCookie(req, res);  // set even when the vote fails
  // The address and User-Agent are joined and hashed, so Vote receives a fixed-length digest and
  // not the raw values. The digest changes when either of them does.
  const std::string hash = digest::sha256Hex(clientIP(req) + std::string(req.header("User-Agent")));
  auto vote = services_.cars->Vote(req.ctx(), token, voter, hash);
  if (!vote) return http::sendError(res, vote.error());
  // The pair holds whether the voter had already voted, then the card the vote stands for. A
  // repeated vote is therefore no error: it answers 200 with accepted false and already_voted
  // true.
  http::sendJSON(res, 200,
                 bj::object{{"accepted", !vote->first},
                            {"already_voted", vote->first},
                            {"voted_for_qr_id", vote->second}});
}

void Handler::GetCarResults(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto id = parseCarIDParam(req, "id");
  if (!id) return http::sendError(res, id.error());
  auto results = services_.cars->Results(req.ctx(), *id);
  if (!results) return http::sendError(res, results.error());
  http::sendJSON(res, 200, storage::toJson(*results));
}

void Handler::PostCarDraw(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto id = parseCarIDParam(req, "id");
  if (!id) return http::sendError(res, id.error());
  // Sent as POST, unlike the results. The service returns the winning card paired with its vote
  // count.
  auto won = services_.cars->Draw(req.ctx(), *id);
  if (!won) return http::sendError(res, won.error());
  http::sendJSON(res, 200,
                 bj::object{{"car_qr", storage::toJson(won->first)}, {"votes", won->second}});
}

void Handler::GetCarWinner(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto id = parseCarIDParam(req, "id");
  if (!id) return http::sendError(res, id.error());
  auto winner = services_.cars->GetWinner(req.ctx(), *id);
  if (!winner) return http::sendError(res, winner.error());
  http::sendJSON(res, 200, storage::toJson(*winner));
}

}  // namespace evenko::api
