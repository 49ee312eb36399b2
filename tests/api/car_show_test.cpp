// The car show's management side over real HTTP on both engines: shows, sticker batches,
// cards filled from a real multipart client (curl), photos and the QR images to print.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "app_fixture.hpp"
#include "support/image_check.hpp"
#include "ws_screen.hpp"

namespace evenko::testing {
namespace {

namespace bj = boost::json;

// The first part is built with an explicit length of 11 because the literal holds zero bytes;
// without it the string would end after the fourth byte. With 4000 filler bytes and the two
// closing bytes the photo is 4013 bytes long, and the tests compare it byte for byte with what the
// server returns.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) +
                          std::string(4000, '\x42') + std::string("\xFF\xD9", 2);

// The helpers build up the state a test needs in order: a show, then stickers for that show, then
// the card behind one sticker. They go through the HTTP interface rather than the database, so
// each one also checks the status of its request. Shows and stickers use the signed-in session of
// the base fixture; cards are sent by a separate curl process that borrows the same session
// cookie.
class CarShowApi : public SignedInAppTest {
 protected:
  bj::object createShow(const std::string& name) {
    Reply r = call("POST", "/api/car-events", bj::serialize(bj::object{{"name", name}}));
    EXPECT_EQ(201, r.status) << r.body;
    return object(r);
  }

  // The array comes back in an order the callers rely on: element 0 here is also element 0 when
  // the show's cards are listed.
  bj::array stickers(std::int64_t showId, int count) {
    Reply r = call("POST", fmt::format("/api/car-events/{}/qrs?count={}", showId, count));
    EXPECT_EQ(201, r.status) << r.body;
    return bj::parse(r.body).as_array();
  }

  // PUT /api/car-qrs/{id} as curl sends a form: the description and, when given, a file.
  int fillCard(std::int64_t qrId, const std::string& description, const std::string& photo) {
    // The process id keeps test processes running side by side from sharing a file, and the card
    // id separates cards within one process. Repeated calls for one card reuse the name, which
    // works because the file is removed before the function returns.
    const auto file = std::filesystem::temp_directory_path() /
                      fmt::format("evenko-card-{}-{}.bin", ::getpid(), qrId);
    std::string fileArg;
    if (!photo.empty()) {
      // The stream is a temporary, so it is flushed and closed at the end of this statement. curl
      // therefore finds the complete file when it starts.
      std::ofstream(file, std::ios::binary) << photo;
      // The part is declared as image/jpeg whatever the bytes are, so a refusal of other content
      // must come from the bytes themselves. The trailing space separates this argument from the
      // URL that follows it directly in the command.
      fileArg = fmt::format("-F 'photo=@{};type=image/jpeg' ", file.string());
    }
    // This relies on the session cookie being the first header in session_.
    std::string cookie = session_.front().second;
    // The command passes through a shell inside single quotes, so a description must not contain a
    // single quote. The doubled braces are fmt's escape and reach curl as %{http_code}. With the
    // body sent to /dev/null, the status code is the only output left to read.
    const std::string cmd = fmt::format(
        "curl -s -o /dev/null -w '%{{http_code}}' -X PUT -H 'Cookie: {}' "
        "-F 'description={}' {}http://127.0.0.1:{}/api/car-qrs/{}",
        cookie, description, fileArg, port_, qrId);
    FILE* p = ::popen(cmd.c_str(), "r");
    // The buffer is zeroed and at most 15 of its 16 bytes are read, so atoi always finds a
    // terminator.
    char out[16] = {};
    const std::size_t n = p ? std::fread(out, 1, sizeof out - 1, p) : 0;
    if (p) ::pclose(p);
    // Removing a file that was never written, as happens with an empty photo, is not an error.
    std::filesystem::remove(file);
    // An output of "204" becomes 204. If curl got no answer it prints 000, which gives 0, and -1
    // means that the command produced no output at all. None of these failures can be mistaken for
    // an expected status.
    return n ? std::atoi(out) : -1;
  }
};

TEST_P(CarShowApi, ShowsAreCreatedChangedAndOneIsActive) {
  // A name of spaces counts as missing, because names are trimmed before they are checked.
  Reply blank = call("POST", "/api/car-events", R"({"name":"   "})");
  EXPECT_EQ(400, blank.status);
  EXPECT_EQ("validation error: name is required", errorOf(blank));
  Reply broken = call("POST", "/api/car-events", R"({"name":)");
  EXPECT_EQ(400, broken.status);

  // The outer spaces are there to be trimmed; the stored name must come back without them.
  auto retro = createShow("  Ретро  ");
  EXPECT_EQ("Ретро", retro.at("name").as_string());
  EXPECT_FALSE(retro.at("is_active").as_bool());
  const auto retroId = retro.at("id").as_int64();
  // The external id joins the instance name and the row id with a colon, so id 7 gives "A1:7".
  // Sticker tokens use a dash instead.
  EXPECT_EQ(fmt::format("A1:{}", retroId), retro.at("external_id").as_string());
  const auto tuningId = createShow("Tuning").at("id").as_int64();

  Reply list = call("GET", "/api/car-events");
  ASSERT_EQ(200, list.status) << list.body;
  auto shows = bj::parse(list.body).as_array();
  ASSERT_EQ(2u, shows.size());
  EXPECT_EQ(tuningId, shows[0].as_object().at("id").as_int64()) << "newest first";

  // Creating shows activates none of them, so there is no active show yet.
  EXPECT_EQ(404, call("GET", "/api/car-events/active").status);
  // The empty name must leave the old one in place while the description and the active flag
  // change. The loop over all shows below checks this.
  Reply put = call("PUT", fmt::format("/api/car-events/{}", retroId),
                   R"({"name":"","description":"x","is_active":true})");
  EXPECT_EQ(204, put.status) << put.body;
  EXPECT_TRUE(put.body.empty());
  // Activating the second show must also deactivate the first, which was active until now.
  EXPECT_EQ(204, call("PUT", fmt::format("/api/car-events/{}", tuningId),
                      R"({"name":" Tuning 2 ","is_active":true})")
                     .status);
  Reply active = call("GET", "/api/car-events/active");
  ASSERT_EQ(200, active.status) << active.body;
  EXPECT_EQ(tuningId, object(active).at("id").as_int64());
  EXPECT_EQ("Tuning 2", object(active).at("name").as_string());
  const bj::value all = bj::parse(call("GET", "/api/car-events").body);
  for (const auto& s : all.as_array()) {
    const auto& o = s.as_object();
    // Comparing the two booleans covers both directions: the chosen show is active and every other
    // one is not.
    EXPECT_EQ(o.at("id").as_int64() == tuningId, o.at("is_active").as_bool());
    if (o.at("id").as_int64() == retroId) {
      EXPECT_EQ("Ретро", o.at("name").as_string());
      EXPECT_EQ("x", o.at("description").as_string());
    }
  }
  // Without "is_active" the show is deactivated.
  EXPECT_EQ(204, call("PUT", fmt::format("/api/car-events/{}", tuningId), "{}").status);
  EXPECT_EQ(404, call("GET", "/api/car-events/active").status);

  // An id of 0 or one that is not a number is refused as invalid, while a well-formed id without a
  // show gets 404.
  const std::pair<std::string, std::pair<int, std::string>> refusals[] = {
      {"/api/car-events/0", {400, "validation error: invalid id"}},
      {"/api/car-events/x", {400, "validation error: invalid id"}},
      {"/api/car-events/999999", {404, "car event not found"}},
  };
  for (const auto& [path, want] : refusals) {
    Reply r = call("PUT", path, R"({"name":"n"})");
    EXPECT_EQ(want.first, r.status) << path;
    EXPECT_EQ(want.second, errorOf(r)) << path;
  }
  EXPECT_EQ(204, call("DELETE", fmt::format("/api/car-events/{}", retroId)).status);
  Reply again = call("DELETE", fmt::format("/api/car-events/{}", retroId));
  EXPECT_EQ(404, again.status);
  EXPECT_EQ("car event not found", errorOf(again));
  EXPECT_EQ(401, anonymous("GET", "/api/car-events").status);
  EXPECT_EQ(401, anonymous("POST", "/api/car-events", R"({"name":"x"})").status);
}

TEST_P(CarShowApi, StickersAreMadeInBatchesAndCardsFilledWithAPhoto) {
  const auto showId = createShow("Show").at("id").as_int64();
  // A missing, empty, zero, negative or non-numeric count gives one and the same message. Only a
  // number above the limit, tested next, names the range.
  for (const char* bad : {"", "?count=", "?count=0", "?count=-3", "?count=x"}) {
    Reply r = call("POST", fmt::format("/api/car-events/{}/qrs{}", showId, bad));
    EXPECT_EQ(400, r.status) << bad;
    EXPECT_EQ("validation error: count query param required (positive int)", errorOf(r)) << bad;
  }
  Reply tooMany = call("POST", fmt::format("/api/car-events/{}/qrs?count=501", showId));
  EXPECT_EQ(400, tooMany.status);
  EXPECT_EQ("validation error: count must be 1..500", errorOf(tooMany));

  EXPECT_EQ(500u, stickers(showId, 500).size());  // the largest batch, in one request
  // A second show keeps the card listing below at three entries, apart from the 500 stickers just
  // made.
  const auto small = createShow("Small").at("id").as_int64();
  auto made = stickers(small, 3);
  ASSERT_EQ(3u, made.size());
  const auto& first = made[0].as_object();
  const auto qrId = first.at("id").as_int64();
  const std::string token(first.at("token").as_string());
  EXPECT_EQ(fmt::format("A1-{}", qrId), token);
  EXPECT_FALSE(first.at("filled").as_bool());
  EXPECT_FALSE(first.at("has_photo").as_bool());

  // Photos are served without a session. A card that has no photo yet and a token that does not
  // exist both answer 404.
  Reply none = anonymous("GET", fmt::format("/api/car-qrs/{}/photo", token));
  EXPECT_EQ(404, none.status);
  EXPECT_EQ("not found", errorOf(none));
  EXPECT_EQ(404, anonymous("GET", "/api/car-qrs/A1-999999/photo").status);

  ASSERT_EQ(204, fillCard(qrId, "Волга ГАЗ-21", kJpeg));
  Reply photo = anonymous("GET", fmt::format("/api/car-qrs/{}/photo", token));
  ASSERT_EQ(200, photo.status) << photo.body;
  EXPECT_EQ("image/jpeg", photo.header("Content-Type"));
  EXPECT_EQ("private, max-age=60", photo.header("Cache-Control"));
  EXPECT_EQ(kJpeg, photo.body);
  ASSERT_EQ(204, fillCard(qrId, "Волга ГАЗ-21, 1962", ""));  // no file: the photo stays
  EXPECT_EQ(kJpeg, anonymous("GET", fmt::format("/api/car-qrs/{}/photo", token)).body);

  Reply list = call("GET", fmt::format("/api/car-events/{}/qrs", small));
  ASSERT_EQ(200, list.status);
  auto cards = bj::parse(list.body).as_array();
  ASSERT_EQ(3u, cards.size());
  const auto& card = cards[0].as_object();
  EXPECT_EQ(qrId, card.at("id").as_int64());
  EXPECT_EQ("Волга ГАЗ-21, 1962", card.at("description").as_string());
  EXPECT_TRUE(card.at("has_photo").as_bool());
  EXPECT_TRUE(card.at("filled").as_bool());
  // Filling the first card must not mark its neighbour as filled.
  EXPECT_FALSE(cards[1].as_object().at("filled").as_bool());

  // A photo of exactly 2 MiB is taken, one byte more is not; a PNG is not a JPEG.
  const std::string largest = std::string("\xFF\xD8\xFF", 3) + std::string(2097152 - 3, 'j');
  EXPECT_EQ(204, fillCard(cards[1].as_object().at("id").as_int64(), "big", largest));
  EXPECT_EQ(400, fillCard(qrId, "x", largest + "j"));
  // curl labels these bytes image/jpeg too, so the PNG signature is what gets them refused.
  EXPECT_EQ(400, fillCard(qrId, "x", std::string("\x89PNG\r\n\x1a\n", 8) + "png"));
  // The two refused updates must leave the earlier photo untouched.
  EXPECT_EQ(kJpeg, anonymous("GET", fmt::format("/api/car-qrs/{}/photo", token)).body);
  // Each part takes 51 bytes, so 200 of them come to about 10 KB. That is far below the size of an
  // accepted photo, so the refusal is due to the number of parts and not to the length of the
  // body.
  std::string tinyParts;
  for (int i = 0; i < 200; ++i) tinyParts += "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n\r\n";
  const std::string form = "multipart/form-data; boundary=b";
  struct Case {
    std::string type, body, error;
  };
  // The bodies are written by hand because curl would not send most of them. Two limits meet here:
  // a photo of 2097153 bytes, one over 2 MiB, still parses as a form and gets the photo's own
  // message, while one of 3145728 bytes, 3 MiB, makes the whole form too large. The 0xFF filler is
  // no JPEG signature either, so the size is what gets reported. The others are a wrong type, a
  // missing end, too many parts, an overlong part header and a missing boundary.
  const Case cases[] = {
      {"application/json", R"({"description":"x"})",
       "validation error: multipart form too large or malformed"},
      {form, "--b\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\nx",
       "validation error: multipart form too large or malformed"},
      {form,
       "--b\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"p\"\r\n\r\n" +
           std::string(2097153, '\xFF') + "\r\n--b--",
       "photo exceeds size limit"},
      {form,
       "--b\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"p\"\r\n\r\n" +
           std::string(3145728, 'x') + "\r\n--b--",
       "validation error: multipart form too large or malformed"},
      {form, tinyParts + "--b--", "validation error: multipart form too large or malformed"},
      {form, "--b\r\nX-Pad: " + std::string(100000, 'p') + "\r\n\r\nx\r\n--b--",
       "validation error: multipart form too large or malformed"},
      {"multipart/form-data", "--b--", "validation error: multipart form too large or malformed"},
  };
  for (const auto& c : cases) {
    // The headers are copied for each case, so that Content-Type values do not pile up in the
    // session.
    Headers h = session_;
    h.emplace_back("Content-Type", c.type);
    Reply r = request(port_, "PUT", fmt::format("/api/car-qrs/{}", qrId), c.body, h);
    EXPECT_EQ(400, r.status) << c.error;
    EXPECT_EQ(c.error, errorOf(r));
  }
  Headers h = session_;
  h.emplace_back("Content-Type", form);
  // The form itself is valid, so the 404 comes from the lookup of the card.
  Reply missing = request(port_, "PUT", "/api/car-qrs/999999",
                          "--b\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\n"
                          "x\r\n--b--",
                          h);
  EXPECT_EQ(404, missing.status);
  EXPECT_EQ("car qr not found", errorOf(missing));

  EXPECT_EQ(204, call("DELETE", fmt::format("/api/car-qrs/{}", qrId)).status);
  Reply gone = call("DELETE", fmt::format("/api/car-qrs/{}", qrId));
  EXPECT_EQ(404, gone.status);
  EXPECT_EQ("car qr not found", errorOf(gone));
  // The card is already deleted and the request carries no form, yet the answer is 401: the
  // session is checked before either of them.
  EXPECT_EQ(401, anonymous("PUT", fmt::format("/api/car-qrs/{}", qrId)).status);
}

TEST_P(CarShowApi, StickerAndManagerQRsPointAtThePublicAddress) {
  const auto showId = createShow("Show").at("id").as_int64();
  const std::string token(stickers(showId, 1)[0].as_object().at("token").as_string());

  // Fetches a QR image and returns the text it encodes. The lambda reads session_ and port_ when
  // it is called, so it keeps working after the server is restarted further down.
  auto qrText = [&](const std::string& path, const Headers& extra) {
    Headers h = session_;
    h.insert(h.end(), extra.begin(), extra.end());
    Reply r = request(port_, "GET", path, {}, h);
    EXPECT_EQ(200, r.status) << path << ": " << r.body;
    EXPECT_EQ("image/png", r.header("Content-Type"));
    EXPECT_EQ("private, max-age=300", r.header("Cache-Control"));
    auto png = readPng(r.body);
    // The pointer-like result is tested first, so an unreadable image fails the expectation and is
    // not dereferenced.
    EXPECT_TRUE(png && png->width == 600 && png->height == 600) << path;
    auto texts = readQRCodes(r.body);
    // The placeholder cannot equal an expected URL, so finding no code or several codes fails the
    // comparison without indexing an empty list.
    return texts.size() == 1 ? texts[0] : std::string("<no single code>");
  };
  const std::string sticker = fmt::format("/api/car-qrs/{}/print-qr.png", token);
  const std::string manager = fmt::format("/api/car-events/{}/manager-qr.png", showId);
  // Without forwarding headers: plain HTTP to the host the request named.
  EXPECT_EQ(fmt::format("http://venue.local:8080/vote-car/{}", token),
            qrText(sticker, {{"Host", "venue.local:8080"}}));
  // Both headers together replace the scheme and the host; the port of the direct request does not
  // appear in the result.
  const Headers forwarded = {{"X-Forwarded-Proto", "https"},
                             {"X-Forwarded-Host", "cars.example.org"}};
  EXPECT_EQ(fmt::format("https://cars.example.org/vote-car/{}", token),
            qrText(sticker, forwarded));
  EXPECT_EQ(fmt::format("https://cars.example.org/auto/event/{}/admin-scan", showId),
            qrText(manager, forwarded));
  Reply unknown = call("GET", "/api/car-qrs/A1-999999/print-qr.png");
  EXPECT_EQ(404, unknown.status);
  EXPECT_EQ("car qr not found", errorOf(unknown));
  EXPECT_EQ(401, anonymous("GET", sticker).status);

  // After the restart the token made earlier must still resolve. The configured address now wins
  // even though the same forwarding headers are sent.
  stop();
  startSignedIn("public_base_url: \"https://evenko.example\"\n");
  EXPECT_EQ(fmt::format("https://evenko.example/vote-car/{}", token), qrText(sticker, forwarded));
}

TEST_P(CarShowApi, AShowWhoseCarWasDrawnIsKept) {
  const auto showId = createShow("Show").at("id").as_int64();
  // The winner is stored directly through the repository, so the test needs neither votes nor an
  // active show.
  storage::CarWinner w;
  w.CarEventID = showId;
  w.CarQRID = stickers(showId, 1)[0].as_object().at("id").as_int64();
  w.VotesCount = 2;
  w.SourceInstance = "A1";
  ASSERT_TRUE(repo().SaveCarWinner(ctx_, w));
  Reply r = call("DELETE", fmt::format("/api/car-events/{}", showId));
  EXPECT_EQ(409, r.status);
  EXPECT_EQ("car event already has winners", errorOf(r));
}

// Voting and the draw, with an active show of `cars` stickers.
class CarVoteApi : public CarShowApi {
 protected:
  void SetUp() override {
    CarShowApi::SetUp();
    // A return inside the base SetUp only leaves that function, so a skip or fatal failure has to
    // be checked here before any request is sent.
    if (IsSkipped() || HasFatalFailure()) return;
    showId_ = createShow("Show").at("id").as_int64();
    // The show must be active, or each vote would be refused with 409.
    ASSERT_EQ(204, call("PUT", fmt::format("/api/car-events/{}", showId_),
                        R"({"is_active":true})")
                       .status);
    // Both vectors are filled in the same pass, so one index stands for the same car in ids_ and
    // tokens_. The tests use indexes 0 to 3.
    for (const auto& v : stickers(showId_, 4)) {
      ids_.push_back(v.as_object().at("id").as_int64());
      tokens_.emplace_back(v.as_object().at("token").as_string());
    }
  }

  // A vote from the browser holding `cookie` ("" for a first visit).
  Reply vote(int car, const std::string& cookie, const Headers& extra = {}) {
    // The session is deliberately not added: voting works without signing in, and the cookie alone
    // identifies the browser.
    Headers h = extra;
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return request(port_, "POST", fmt::format("/api/vote-car/{}", tokens_[car]), {}, h);
  }
  // "vote_token=<value>" from an answer's Set-Cookie.
  static std::string cookieOf(const Reply& r) {
    // Without the header the string is empty, find returns npos and the result is empty as well.
    const std::string set = r.header("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
  // n votes for a car, each from a new browser.
  void votes(int car, int n) {
    // With no cookie sent, the server issues a new token each time, so the votes count as coming
    // from different browsers.
    for (int i = 0; i < n; ++i) EXPECT_EQ(200, vote(car, "").status);
  }

  std::int64_t showId_ = 0;
  std::vector<std::int64_t> ids_;
  std::vector<std::string> tokens_;
};

TEST_P(CarVoteApi, ABrowserVotesOncePerShowWithItsCookie) {
  Reply page = anonymous("GET", fmt::format("/api/vote-car/{}", tokens_[0]));
  ASSERT_EQ(200, page.status) << page.body;
  const std::string set = page.header("Set-Cookie");
  // The token is 32 lowercase hex digits, and 2592000 seconds keep it for 30 days. The whole
  // header must match, including the order of its attributes.
  EXPECT_TRUE(std::regex_match(
      set, std::regex("vote_token=[0-9a-f]{32}; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax")))
      << set;
  auto body = object(page);
  EXPECT_EQ(ids_[0], body.at("car_qr").as_object().at("id").as_int64());
  EXPECT_FALSE(body.at("has_voted").as_bool());
  EXPECT_FALSE(body.contains("voted_for_qr_id"));
  const std::string cookie = cookieOf(page);

  Reply first = vote(0, cookie);
  ASSERT_EQ(200, first.status) << first.body;
  EXPECT_EQ("", first.header("Set-Cookie")) << "the browser's token is kept";
  // Both sides are parsed before they are compared, so key order and spacing do not matter. The
  // doubled braces are literal braces for fmt.
  EXPECT_EQ(bj::parse(fmt::format(R"({{"accepted":true,"already_voted":false,"voted_for_qr_id":{}}})",
                                  ids_[0])),
            bj::parse(first.body));
  // The second vote is for another car. It still answers with 200-style JSON that names the car
  // chosen first, and the vote does not move.
  Reply second = vote(1, cookie);
  EXPECT_EQ(bj::parse(fmt::format(R"({{"accepted":false,"already_voted":true,"voted_for_qr_id":{}}})",
                                  ids_[0])),
            bj::parse(second.body));
  Reply other = request(port_, "GET", fmt::format("/api/vote-car/{}", tokens_[1]), {},
                        {{"Cookie", cookie}});
  EXPECT_TRUE(object(other).at("has_voted").as_bool());
  EXPECT_EQ(ids_[0], object(other).at("voted_for_qr_id").as_int64());
  EXPECT_EQ(1, queryCount("SELECT COUNT(*) FROM car_votes"));

  // An empty cookie gets a new token; forwarded addresses change only the stored hash.
  Reply fresh = vote(1, "vote_token=", {{"X-Forwarded-For", " 203.0.113.7 , 10.0.0.1"}});
  EXPECT_TRUE(object(fresh).at("accepted").as_bool());
  EXPECT_NE("", fresh.header("Set-Cookie"));
  // The earlier attempt on this car was refused and stored nothing, so the query sees just the row
  // of the fresh vote.
  EXPECT_EQ(64, queryCount("SELECT LENGTH(voter_ip_ua_hash) FROM car_votes WHERE car_qr_id = ?",
                           {ids_[1]}));

  // The same token votes in another show.
  const auto otherShow = createShow("Other").at("id").as_int64();
  // This also deactivates the fixture's show, which the refused vote further down depends on.
  ASSERT_EQ(204, call("PUT", fmt::format("/api/car-events/{}", otherShow), R"({"is_active":true})")
                     .status);
  const std::string otherToken(stickers(otherShow, 1)[0].as_object().at("token").as_string());
  Reply elsewhere = request(port_, "POST", fmt::format("/api/vote-car/{}", otherToken), {},
                            {{"Cookie", cookie}});
  EXPECT_TRUE(object(elsewhere).at("accepted").as_bool()) << elsewhere.body;

  // A show that is not active refuses votes, and the cookie is set all the same.
  Reply inactive = vote(2, "");
  EXPECT_EQ(409, inactive.status);
  EXPECT_EQ("car event is inactive", errorOf(inactive));
  EXPECT_NE("", inactive.header("Set-Cookie"));
  Reply unknown = anonymous("GET", "/api/vote-car/A1-999999");
  EXPECT_EQ(404, unknown.status);
  EXPECT_EQ("car qr not found", errorOf(unknown));
  EXPECT_EQ("", unknown.header("Set-Cookie"));
}

TEST_P(CarVoteApi, SimultaneousFirstVotesOfOneBrowserStoreOneVote) {
  const std::string cookie = "vote_token=0123456789abcdef0123456789abcdef";
  for (int round = 0; round < 3; ++round) {
    // Adding the round number makes a different token for each round, so every round starts with a
    // browser that has not voted.
    const std::string mine = cookie + std::to_string(round);
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 12; ++i) {
      // i is captured by value because the loop changes it while the threads run. mine can be
      // captured by reference, since futures from std::async wait for their threads when destroyed
      // and replies is destroyed before mine. With i % 4, each of the four cars receives three of
      // the twelve requests.
      replies.push_back(std::async(std::launch::async, [&, i] { return vote(i % 4, mine); }));
    }
    int accepted = 0;
    std::set<std::int64_t> cars;
    for (auto& f : replies) {
      Reply r = f.get();
      ASSERT_EQ(200, r.status) << r.body;
      auto o = object(r);
      accepted += o.at("accepted").as_bool();
      // Exactly one of the two flags is set in each answer.
      EXPECT_NE(o.at("accepted").as_bool(), o.at("already_voted").as_bool());
      cars.insert(o.at("voted_for_qr_id").as_int64());
    }
    EXPECT_EQ(1, accepted);
    EXPECT_EQ(1u, cars.size()) << "every answer names the car that holds the vote";
  }
  EXPECT_EQ(3, queryCount("SELECT COUNT(*) FROM car_votes"));
}

TEST_P(CarVoteApi, ResultsAndTheDrawOfTheWinningCar) {
  const std::string path = fmt::format("/api/car-events/{}", showId_);
  Reply noVotes = call("POST", path + "/draw");
  EXPECT_EQ(409, noVotes.status);
  EXPECT_EQ("no votes recorded for this car event", errorOf(noVotes));
  Reply noWinner = call("GET", path + "/winner");
  EXPECT_EQ(404, noWinner.status);
  EXPECT_EQ("not found", errorOf(noWinner));

  // Car 1 leads by 5 to 3, and cars 2 and 3 have no votes but must still appear in the results.
  votes(0, 3);
  votes(1, 5);
  Reply results = call("GET", path + "/results");
  ASSERT_EQ(200, results.status);
  auto list = bj::parse(results.body).as_array();
  ASSERT_EQ(4u, list.size());
  EXPECT_EQ(ids_[1], list[0].as_object().at("car_qr_id").as_int64());
  EXPECT_EQ(5, list[0].as_object().at("votes").as_int64());
  EXPECT_EQ(tokens_[1], list[0].as_object().at("token").as_string());
  EXPECT_EQ(ids_[0], list[1].as_object().at("car_qr_id").as_int64());
  EXPECT_EQ(0, list[2].as_object().at("votes").as_int64());
  // A valid id without a show gives an empty list here rather than 404.
  EXPECT_EQ(bj::array(), bj::parse(call("GET", "/api/car-events/999999/results").body));
  EXPECT_EQ(400, call("GET", "/api/car-events/0/results").status);

  // The screen has to be connected before the draw, because it can only receive messages sent
  // while it is listening.
  Screen screen(port_, session_);
  ASSERT_TRUE(screen.connected()) << screen.error().message();
  for (int i = 0; i < 3; ++i) {  // a single leader always wins
    Reply drawn = call("POST", path + "/draw");
    ASSERT_EQ(200, drawn.status) << drawn.body;
    auto o = object(drawn);
    EXPECT_EQ(ids_[1], o.at("car_qr").as_object().at("id").as_int64());
    EXPECT_EQ(5, o.at("votes").as_int64());
    // One message is read per draw, which keeps the screen in step with the loop and shows that
    // repeated draws are announced too.
    auto message = screen.read();
    ASSERT_TRUE(message);
    EXPECT_EQ(bj::parse(fmt::format(R"({{"type":"car_winner","value":{{"car_event_id":{},)"
                                    R"("car_qr_id":{},"description":"","votes":5,"token":"{}"}}}})",
                                    showId_, ids_[1], tokens_[1])),
              bj::parse(*message));
  }
  Reply winner = call("GET", path + "/winner");
  ASSERT_EQ(200, winner.status);
  EXPECT_EQ(ids_[1], object(winner).at("car_qr_id").as_int64());
  EXPECT_EQ(5, object(winner).at("votes_count").as_int64());
  // Three draws leave one row: a new draw for the same show replaces the stored winner.
  EXPECT_EQ(1, queryCount("SELECT COUNT(*) FROM car_winners"));

  // Two leaders: each wins about half of the draws.
  votes(3, 5);
  std::map<std::int64_t, int> wins;
  for (int i = 0; i < 40; ++i) {
    Reply drawn = call("POST", path + "/draw");
    ASSERT_EQ(200, drawn.status) << drawn.body;
    ++wins[object(drawn).at("car_qr").as_object().at("id").as_int64()];
  }
  // This count must come before the lookups below, since operator[] on a map inserts missing keys.
  // Exactly two winners also means that the cars with fewer votes were never drawn.
  EXPECT_EQ(2u, wins.size());
  EXPECT_GE(wins[ids_[1]], 5);  // 40 fair draws: below 5 of one kind has odds ~1e-7
  EXPECT_GE(wins[ids_[3]], 5);
  EXPECT_EQ(401, anonymous("POST", path + "/draw").status);
}

// Each fixture needs its own instantiation for its TEST_P cases to run. Deriving from CarShowApi
// shares the helpers, not the tests.
EVENKO_ON_BOTH_ENGINES(CarShowApi);
EVENKO_ON_BOTH_ENGINES(CarVoteApi);

}  // namespace
}  // namespace evenko::testing
