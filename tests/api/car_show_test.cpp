// The car show's management side over real HTTP on both engines: shows, sticker batches,
// cards filled from a real multipart client (curl), photos and the QR images to print.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app_fixture.hpp"
#include "support/image_check.hpp"

namespace evenko::testing {
namespace {

namespace bj = boost::json;

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) +
                          std::string(4000, '\x42') + std::string("\xFF\xD9", 2);

class CarShowApi : public SignedInAppTest {
 protected:
  bj::object createShow(const std::string& name) {
    Reply r = call("POST", "/api/car-events", bj::serialize(bj::object{{"name", name}}));
    EXPECT_EQ(201, r.status) << r.body;
    return object(r);
  }

  bj::array stickers(std::int64_t showId, int count) {
    Reply r = call("POST", fmt::format("/api/car-events/{}/qrs?count={}", showId, count));
    EXPECT_EQ(201, r.status) << r.body;
    return bj::parse(r.body).as_array();
  }

  // PUT /api/car-qrs/{id} as curl sends a form: the description and, when given, a file.
  int fillCard(std::int64_t qrId, const std::string& description, const std::string& photo) {
    const auto file = std::filesystem::temp_directory_path() /
                      fmt::format("evenko-card-{}-{}.bin", ::getpid(), qrId);
    std::string fileArg;
    if (!photo.empty()) {
      std::ofstream(file, std::ios::binary) << photo;
      fileArg = fmt::format("-F 'photo=@{};type=image/jpeg' ", file.string());
    }
    std::string cookie = session_.front().second;
    const std::string cmd = fmt::format(
        "curl -s -o /dev/null -w '%{{http_code}}' -X PUT -H 'Cookie: {}' "
        "-F 'description={}' {}http://127.0.0.1:{}/api/car-qrs/{}",
        cookie, description, fileArg, port_, qrId);
    FILE* p = ::popen(cmd.c_str(), "r");
    char out[16] = {};
    const std::size_t n = p ? std::fread(out, 1, sizeof out - 1, p) : 0;
    if (p) ::pclose(p);
    std::filesystem::remove(file);
    return n ? std::atoi(out) : -1;
  }
};

TEST_P(CarShowApi, ShowsAreCreatedChangedAndOneIsActive) {
  Reply blank = call("POST", "/api/car-events", R"({"name":"   "})");
  EXPECT_EQ(400, blank.status);
  EXPECT_EQ("validation error: name is required", errorOf(blank));
  Reply broken = call("POST", "/api/car-events", R"({"name":)");
  EXPECT_EQ(400, broken.status);

  auto retro = createShow("  Ретро  ");
  EXPECT_EQ("Ретро", retro.at("name").as_string());
  EXPECT_FALSE(retro.at("is_active").as_bool());
  const auto retroId = retro.at("id").as_int64();
  EXPECT_EQ(fmt::format("A1:{}", retroId), retro.at("external_id").as_string());
  const auto tuningId = createShow("Tuning").at("id").as_int64();

  Reply list = call("GET", "/api/car-events");
  ASSERT_EQ(200, list.status) << list.body;
  auto shows = bj::parse(list.body).as_array();
  ASSERT_EQ(2u, shows.size());
  EXPECT_EQ(tuningId, shows[0].as_object().at("id").as_int64()) << "newest first";

  EXPECT_EQ(404, call("GET", "/api/car-events/active").status);
  Reply put = call("PUT", fmt::format("/api/car-events/{}", retroId),
                   R"({"name":"","description":"x","is_active":true})");
  EXPECT_EQ(204, put.status) << put.body;
  EXPECT_TRUE(put.body.empty());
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
    EXPECT_EQ(o.at("id").as_int64() == tuningId, o.at("is_active").as_bool());
    if (o.at("id").as_int64() == retroId) {
      EXPECT_EQ("Ретро", o.at("name").as_string());
      EXPECT_EQ("x", o.at("description").as_string());
    }
  }
  // Without "is_active" the show is deactivated.
  EXPECT_EQ(204, call("PUT", fmt::format("/api/car-events/{}", tuningId), "{}").status);
  EXPECT_EQ(404, call("GET", "/api/car-events/active").status);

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
  for (const char* bad : {"", "?count=", "?count=0", "?count=-3", "?count=x"}) {
    Reply r = call("POST", fmt::format("/api/car-events/{}/qrs{}", showId, bad));
    EXPECT_EQ(400, r.status) << bad;
    EXPECT_EQ("validation error: count query param required (positive int)", errorOf(r)) << bad;
  }
  Reply tooMany = call("POST", fmt::format("/api/car-events/{}/qrs?count=501", showId));
  EXPECT_EQ(400, tooMany.status);
  EXPECT_EQ("validation error: count must be 1..500", errorOf(tooMany));

  auto made = stickers(showId, 3);
  ASSERT_EQ(3u, made.size());
  const auto& first = made[0].as_object();
  const auto qrId = first.at("id").as_int64();
  const std::string token(first.at("token").as_string());
  EXPECT_EQ(fmt::format("A1-{}", qrId), token);
  EXPECT_FALSE(first.at("filled").as_bool());
  EXPECT_FALSE(first.at("has_photo").as_bool());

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

  Reply list = call("GET", fmt::format("/api/car-events/{}/qrs", showId));
  ASSERT_EQ(200, list.status);
  auto cards = bj::parse(list.body).as_array();
  ASSERT_EQ(3u, cards.size());
  const auto& card = cards[0].as_object();
  EXPECT_EQ(qrId, card.at("id").as_int64());
  EXPECT_EQ("Волга ГАЗ-21, 1962", card.at("description").as_string());
  EXPECT_TRUE(card.at("has_photo").as_bool());
  EXPECT_TRUE(card.at("filled").as_bool());
  EXPECT_FALSE(cards[1].as_object().at("filled").as_bool());

  // Refusals of the card form.
  EXPECT_EQ(400, fillCard(qrId, "x", "GIF89a-not-a-jpeg"));
  const std::string form = "multipart/form-data; boundary=b";
  struct Case {
    std::string type, body, error;
  };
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
  };
  for (const auto& c : cases) {
    Headers h = session_;
    h.emplace_back("Content-Type", c.type);
    Reply r = request(port_, "PUT", fmt::format("/api/car-qrs/{}", qrId), c.body, h);
    EXPECT_EQ(400, r.status) << c.error;
    EXPECT_EQ(c.error, errorOf(r));
  }
  Headers h = session_;
  h.emplace_back("Content-Type", form);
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
  EXPECT_EQ(401, anonymous("PUT", fmt::format("/api/car-qrs/{}", qrId)).status);
}

TEST_P(CarShowApi, StickerAndManagerQRsPointAtThePublicAddress) {
  const auto showId = createShow("Show").at("id").as_int64();
  const std::string token(stickers(showId, 1)[0].as_object().at("token").as_string());

  auto qrText = [&](const std::string& path, const Headers& extra) {
    Headers h = session_;
    h.insert(h.end(), extra.begin(), extra.end());
    Reply r = request(port_, "GET", path, {}, h);
    EXPECT_EQ(200, r.status) << path << ": " << r.body;
    EXPECT_EQ("image/png", r.header("Content-Type"));
    auto png = readPng(r.body);
    EXPECT_TRUE(png && png->width == 600 && png->height == 600) << path;
    auto texts = readQRCodes(r.body);
    return texts.size() == 1 ? texts[0] : std::string("<no single code>");
  };
  const std::string sticker = fmt::format("/api/car-qrs/{}/print-qr.png", token);
  const std::string manager = fmt::format("/api/car-events/{}/manager-qr.png", showId);
  // Without forwarding headers: plain HTTP to the host the request named.
  EXPECT_EQ(fmt::format("http://venue.local:8080/vote-car/{}", token),
            qrText(sticker, {{"Host", "venue.local:8080"}}));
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

  stop();
  startSignedIn("public_base_url: \"https://evenko.example\"\n");
  EXPECT_EQ(fmt::format("https://evenko.example/vote-car/{}", token), qrText(sticker, forwarded));
}

TEST_P(CarShowApi, AShowWhoseCarWasDrawnIsKept) {
  const auto showId = createShow("Show").at("id").as_int64();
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

EVENKO_ON_BOTH_ENGINES(CarShowApi);

}  // namespace
}  // namespace evenko::testing
