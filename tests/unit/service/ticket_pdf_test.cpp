// The ticket PDF read back by real tools: its texts and where they stand on the page
// (pdftotext -bbox), the embedded fonts (pdffonts), and the QR symbol found by zbarimg
// in the page rendered by pdftoppm.

#include <gtest/gtest.h>
#include <stdio.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "core/timefmt.hpp"
#include "service/barcode_service.hpp"
#include "sqlite_repo.hpp"
#include "support/image_check.hpp"

namespace evenko::service {
namespace {

constexpr double kPtPerMm = 72.0 / 25.4;
constexpr double kPageCentre = 105 * kPtPerMm;

// The standard output of a shell command.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// One line of text as pdftotext places it, in points from the page's top left corner.
struct Line {
  std::string text;
  double xMin = 0, xMax = 0, yMin = 0;
};

class TicketPdfTest : public SqliteRepoTest {
 protected:
  storage::Event event(std::string name, std::string description) const {
    storage::Event e;
    e.ID = 7;
    e.Name = std::move(name);
    e.Description = std::move(description);
    e.StartsAt = *parseRFC3339("2026-03-05T09:07:41Z");
    return e;
  }
  storage::Barcode ticket() const {
    storage::Barcode b;
    b.ID = 42;
    b.EventID = 7;
    b.Code = "A0071234";
    return b;
  }

  // The ticket written to a file in the test's directory.
  std::string pdfFile(const storage::Event& e) {
    BarcodeService s("a-site", *repo_);
    auto pdf = s.GenerateTicketPDF(ticket(), e);
    EXPECT_TRUE(pdf) << pdf.error().text();
    if (!pdf) return "";
    EXPECT_TRUE(pdf->starts_with("%PDF-"));
    auto path = (dir_ / fmt::format("ticket-{}.pdf", ++files_)).string();
    std::ofstream(path, std::ios::binary) << *pdf;
    return path;
  }

  // The page's lines top to bottom: the words of -bbox output joined while their tops agree.
  static std::vector<Line> lines(const std::string& pdf) {
    const std::string html = run("pdftotext -bbox -enc UTF-8 '" + pdf + "' -");
    static const std::regex word(
        "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" "
        "yMax=\"[0-9.]+\">([^<]*)</word>");
    std::vector<Line> out;
    for (std::sregex_iterator it(html.begin(), html.end(), word), end; it != end; ++it) {
      const double xMin = std::stod((*it)[1]), yMin = std::stod((*it)[2]);
      const double xMax = std::stod((*it)[3]);
      if (!out.empty() && std::abs(out.back().yMin - yMin) < 0.5) {
        out.back().text += " " + (*it)[4].str();
        out.back().xMin = std::min(out.back().xMin, xMin);
        out.back().xMax = std::max(out.back().xMax, xMax);
      } else {
        out.push_back({(*it)[4].str(), xMin, xMax, yMin});
      }
    }
    return out;
  }

  int files_ = 0;
};

TEST_F(TicketPdfTest, LaysTheTicketOutTopToBottomCentred) {
  const std::string longName =
      "Международная выставка-ярмарка народных художественных промыслов, ремёсел и "
      "современного прикладного искусства городов Поволжья и Урала";
  const std::string longDescription =
      "Вход через главные ворота со стороны набережной. Гардероб работает до закрытия, "
      "детская площадка и кафе на втором этаже, парковка для гостей у северного входа.";
  struct Case {
    std::string name;
    storage::Event event;
    int nameLines;
    int descriptionLines;
  };
  const Case cases[] = {
      {"short, no description", event("Весенняя ярмарка", ""), 1, 0},
      {"short, one description line", event("Fair 2026", "Вход со двора, второй этаж"), 1, 1},
      {"long name and description", event(longName, longDescription), 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = lines(pdfFile(c.event));
    const std::size_t want = 4 + c.nameLines + c.descriptionLines;
    ASSERT_EQ(want, got.size());

    std::vector<std::string> texts;
    for (const auto& l : got) texts.push_back(l.text);
    std::string name, description;
    for (int i = 0; i < c.nameLines; ++i) name += (i ? " " : "") + texts[1 + i];
    for (int i = 0; i < c.descriptionLines; ++i) {
      description += (i ? " " : "") + texts[2 + c.nameLines + i];
    }
    EXPECT_EQ("Билет на мероприятие", texts.front());
    EXPECT_EQ(c.event.Name, name);
    EXPECT_EQ("05.03.2026 09:07", texts[1 + c.nameLines]);
    EXPECT_EQ(c.event.Description, description);
    EXPECT_EQ("Код для розыгрыша:", texts[want - 2]);
    EXPECT_EQ("A0071234", texts.back());

    for (const auto& l : got) {
      EXPECT_NEAR(kPageCentre, (l.xMin + l.xMax) / 2, 1.0) << l.text;
      EXPECT_LE(10 * kPtPerMm, l.xMin) << l.text;
      EXPECT_GE(200 * kPtPerMm, l.xMax) << l.text;
    }
    // Lines of one block follow at their line height.
    for (int i = 1; i < c.nameLines; ++i) {
      EXPECT_NEAR(10 * kPtPerMm, got[1 + i].yMin - got[i].yMin, 0.1);
    }
    const std::size_t date = 1 + c.nameLines, label = want - 2;
    for (int i = 1; i < c.descriptionLines; ++i) {
      EXPECT_NEAR(6 * kPtPerMm, got[date + 1 + i].yMin - got[date + i].yMin, 0.1);
    }
    // The label stands 15 mm below the date's 8 mm cell, or below the description.
    const double gap = 8 + (c.descriptionLines ? 5 + 6 * c.descriptionLines : 0) + 15;
    EXPECT_NEAR(gap * kPtPerMm, got[label].yMin - got[date].yMin, 0.1);
  }
}

TEST_F(TicketPdfTest, EmbedsDejaVuSansSubsets) {
  const std::string listing = run("pdffonts '" + pdfFile(event("Ярмарка", "Описание")) + "'");
  std::set<std::string> embedded;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream cols(line);
    std::vector<std::string> c{std::istream_iterator<std::string>(cols), {}};
    // name type... emb sub uni object-number generation
    if (c.size() < 6 || c[0].find('+') == std::string::npos) continue;
    EXPECT_EQ("yes", c[c.size() - 5]) << line;
    embedded.insert(c[0].substr(c[0].find('+') + 1));
  }
  EXPECT_EQ((std::set<std::string>{"DejaVuSans", "DejaVuSans-Bold"}), embedded) << listing;
}

TEST_F(TicketPdfTest, QRImageReadsBackAsTheCodeWhereItBelongs) {
  // One name line and no description: the code's cell ends at 40 + 10 + 5 + 8 + 15 + 8 +
  // 2 + 12 = 100 mm, so the image spans 110..170 mm down and 75..135 mm across.
  const std::string path = pdfFile(event("Ярмарка", ""));
  const std::string png = run("pdftoppm -png -r 150 -singlefile '" + path + "'");
  EXPECT_EQ(std::vector<std::string>{"A0071234"}, testing::readQRCodes(png, ".png"));

  // The same page as a binary PGM ("P5 width height 255", one byte per pixel).
  const std::string pgm = run("pdftoppm -gray -r 150 -singlefile '" + path + "'");
  std::istringstream header(pgm);
  std::string magic;
  int width = 0, height = 0, maxval = 0;
  header >> magic >> width >> height >> maxval;
  ASSERT_EQ("P5", magic);
  const std::size_t start = static_cast<std::size_t>(header.tellg()) + 1;
  ASSERT_EQ(start + static_cast<std::size_t>(width) * height, pgm.size());
  const double pxPerMm = 150 / 25.4;
  int left = width, right = -1, top = height, bottom = -1;
  for (int y = static_cast<int>(105 * pxPerMm); y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (static_cast<unsigned char>(pgm[start + static_cast<std::size_t>(y) * width + x]) >= 128) {
        continue;
      }
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  // The 300-pixel image carries the 294-pixel symbol 3 pixels in: 0.6 mm of white border.
  const double tolerance = 2;  // pixels
  EXPECT_NEAR(75.6 * pxPerMm, left, tolerance);
  EXPECT_NEAR(134.4 * pxPerMm, right + 1, tolerance);
  EXPECT_NEAR(110.6 * pxPerMm, top, tolerance);
  EXPECT_NEAR(169.4 * pxPerMm, bottom + 1, tolerance);
}

TEST_F(TicketPdfTest, ACodeTooLongForAQRSymbolFails) {
  BarcodeService s("a-site", *repo_);
  storage::Barcode b = ticket();
  b.Code.assign(3000, 'x');  // byte mode holds at most 2331
  auto pdf = s.GenerateTicketPDF(b, event("Ярмарка", ""));
  ASSERT_FALSE(pdf);
  EXPECT_TRUE(pdf.error().text().starts_with("generate qr code image: generate qr code: "))
      << pdf.error().text();
}

}  // namespace
}  // namespace evenko::service
