// The ticket as a one-page A4 PDF, drawn with cairo's PDF surface.
//
// Coordinates are millimetres from the page's top left corner (the context is scaled from
// PDF points once), so the layout below reads in the units it was designed in. Text uses
// DejaVu Sans, embedded in the executable and handed to cairo as FreeType faces loaded
// from memory; cairo embeds a subset of each face in every document, so Cyrillic prints
// and copies back as text.
//
// Two kinds of text element make up the page:
//  - a cell: one line of the given height over the full width between the margins, the
//    text centred in it; the position then moves to the next line;
//  - a wrapped block: the text broken at word boundaries (inside a word only when the word
//    alone is wider than the line) into lines of the given height, each centred; the
//    position then stands below its last line.
// A text baseline sits at half the line height plus 0.3 of the font size, which centres
// mixed-case text in its line.
//
// Everything stays on one page: a description long enough to run past the bottom edge is
// cut off there, and so is whatever follows it.

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded.hpp"
#include "core/strings.hpp"
#include "core/timefmt.hpp"
#include "service/barcode_service.hpp"

namespace evenko::service {

namespace {

constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr double kPageWidth = 210;  // A4 portrait, mm
constexpr double kPageHeight = 297;
constexpr double kMargin = 10;  // left, top and right
constexpr double kLineWidth = kPageWidth - 2 * kMargin;
constexpr double kCellPadding = 1;  // kept clear of text at both ends of a wrapped line

constexpr double kQRLeft = 75;  // centres the 60 mm image on the 210 mm page
constexpr double kQRSize = 60;
constexpr double kQRGap = 10;  // between the code's cell and the image

struct Color {
  double r, g, b;
};
constexpr Color kBlack{0, 0, 0};
constexpr Color kCodeColor{231 / 255.0, 76 / 255.0, 60 / 255.0};

// ---- Fonts ---------------------------------------------------------------------------

struct Fonts {
  cairo_font_face_t* regular = nullptr;
  cairo_font_face_t* bold = nullptr;
};

std::string freetypeError(FT_Error err) {
  const char* text = FT_Error_String(err);
  return text ? std::string(text) : fmt::format("FreeType error {}", err);
}

Result<cairo_font_face_t*> loadFace(FT_Library lib, std::string_view file) {
  const embedded::File* font = embedded::find(embedded::fonts(), file);
  if (!font) return failMsg(fmt::format("load font {}: not embedded", file));
  FT_Face face = nullptr;
  FT_Error err = FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(font->data.data()),
                                    static_cast<FT_Long>(font->data.size()), 0, &face);
  if (err) return failMsg(fmt::format("load font {}: {}", file, freetypeError(err)));
  // Outlines only: hinting would bend glyphs towards a pixel grid the PDF does not have.
  cairo_font_face_t* cf = cairo_ft_font_face_create_for_ft_face(face, FT_LOAD_NO_HINTING);
  if (cairo_status_t st = cairo_font_face_status(cf); st != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(cf);
    FT_Done_Face(face);
    return failMsg(fmt::format("load font {}: {}", file, cairo_status_to_string(st)));
  }
  return cf;
}

// The two faces, loaded on first use and kept for the life of the process (the memory
// they read is the executable's own). The FreeType library object is used only here,
// under the one-time initialisation; afterwards cairo serialises its own use of each
// face, so any number of threads may draw tickets at once.
const Result<Fonts>& fonts() {
  static const Result<Fonts> loaded = []() -> Result<Fonts> {
    FT_Library lib = nullptr;
    if (FT_Error err = FT_Init_FreeType(&lib)) {
      return failMsg("init freetype: " + freetypeError(err));
    }
    auto regular = loadFace(lib, "DejaVuSans.ttf");
    if (!regular) return fail(regular.error());
    auto bold = loadFace(lib, "DejaVuSans-Bold.ttf");
    if (!bold) return fail(bold.error());
    return Fonts{*regular, *bold};
  }();
  return loaded;
}

// ---- Text ----------------------------------------------------------------------------

// The byte length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t utf8Length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Draws on one page; every length is in millimetres.
class Page {
 public:
  explicit Page(cairo_t* cr) : cr_(cr) {}

  double y() const { return y_; }
  void setY(double y) { y_ = y; }
  void moveDown(double dy) { y_ += dy; }

  void font(cairo_font_face_t* face, double points) {
    cairo_set_font_face(cr_, face);
    size_ = points / kPointsPerMm;
    cairo_set_font_size(cr_, size_);
  }
  void color(Color c) { cairo_set_source_rgb(cr_, c.r, c.g, c.b); }

  void cell(double height, const std::string& text) {
    line(height, text);
    y_ += height;
  }

  void wrapped(double lineHeight, std::string_view text) {
    for (const auto& l : breakLines(text, kLineWidth - 2 * kCellPadding)) cell(lineHeight, l);
  }

  // Places a PNG image at (x, y) scaled to w × h without moving the position.
  Status image(const std::string& png, double x, double y, double w, double h) {
    PngSource src{png, 0};
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> img(
        cairo_image_surface_create_from_png_stream(readPng, &src), &cairo_surface_destroy);
    if (cairo_status_t st = cairo_surface_status(img.get()); st != CAIRO_STATUS_SUCCESS) {
      return failMsg(fmt::format("read qr image: {}", cairo_status_to_string(st)));
    }
    const int pw = cairo_image_surface_get_width(img.get());
    const int ph = cairo_image_surface_get_height(img.get());
    cairo_save(cr_);
    cairo_translate(cr_, x, y);
    cairo_scale(cr_, w / pw, h / ph);
    cairo_set_source_surface(cr_, img.get(), 0, 0);
    // Modules stay sharp squares at any zoom instead of being blurred by resampling.
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr_, 0, 0, pw, ph);
    cairo_fill(cr_);
    cairo_restore(cr_);
    return {};
  }

 private:
  struct PngSource {
    const std::string& bytes;
    std::size_t pos;
  };

  static cairo_status_t readPng(void* closure, unsigned char* data, unsigned int length) {
    auto* src = static_cast<PngSource*>(closure);
    if (src->bytes.size() - src->pos < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, src->bytes.data() + src->pos, length);
    src->pos += length;
    return CAIRO_STATUS_SUCCESS;
  }

  double width(const std::string& text) const {
    cairo_text_extents_t ext;
    cairo_text_extents(cr_, text.c_str(), &ext);
    return ext.x_advance;
  }

  void line(double height, const std::string& text) {
    if (text.empty()) return;
    const double x = kMargin + (kLineWidth - width(text)) / 2;
    cairo_move_to(cr_, x, y_ + height / 2 + 0.3 * size_);
    cairo_show_text(cr_, text.c_str());
  }

  // Lines of at most `max` mm. Explicit line breaks are kept; runs of spaces between
  // words become one. Without kerning (cairo's text calls place glyphs by their advances)
  // a line's width is the sum of its words' and spaces' widths.
  std::vector<std::string> breakLines(std::string_view text, double max) const {
    std::vector<std::string> lines;
    const double space = width(" ");
    for (std::string_view para : str::split(text, '\n')) {
      if (!para.empty() && para.back() == '\r') para.remove_suffix(1);
      std::string current;
      double currentWidth = 0;
      for (std::string_view word : str::split(para, ' ')) {
        if (word.empty()) continue;
        std::string w(word);
        double ww = width(w);
        if (!current.empty() && currentWidth + space + ww <= max) {
          current += ' ';
          current += w;
          currentWidth += space + ww;
          continue;
        }
        if (!current.empty()) lines.push_back(std::move(current));
        current.clear();
        currentWidth = 0;
        if (ww > max) {
          // A word wider than the line is cut between characters.
          for (std::size_t i = 0; i < w.size();) {
            std::string ch = w.substr(i, utf8Length(static_cast<unsigned char>(w[i])));
            i += ch.size();
            double cw = width(ch);
            if (!current.empty() && currentWidth + cw > max) {
              lines.push_back(std::move(current));
              current.clear();
              currentWidth = 0;
            }
            current += ch;
            currentWidth += cw;
          }
          continue;
        }
        current = std::move(w);
        currentWidth = ww;
      }
      lines.push_back(std::move(current));
    }
    return lines;
  }

  cairo_t* cr_;
  double y_ = kMargin;
  double size_ = 0;  // the font size in mm
};

cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
  try {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return CAIRO_STATUS_NO_MEMORY;
  }
}

Error outputError(cairo_status_t st) {
  return wrap(Error::msg(cairo_status_to_string(st)), "output pdf");
}

}  // namespace

Result<std::string> BarcodeService::GenerateTicketPDF(const storage::Barcode& b,
                                                      const storage::Event& e) const {
  const Result<Fonts>& faces = fonts();
  if (!faces) return fail(wrap(faces.error(), "output pdf"));

  std::string out;
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_pdf_surface_create_for_stream(appendTo, &out, kPageWidth * kPointsPerMm,
                                          kPageHeight * kPointsPerMm),
      &cairo_surface_destroy);
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE,
                                 ("Билет " + b.Code).c_str());
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Evenko");
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()),
                                                        &cairo_destroy);
  cairo_scale(cr.get(), kPointsPerMm, kPointsPerMm);
  // Glyph advances as designed, not rounded to a device grid: widths, and so centring
  // and wrapping, are the same whatever the output resolution.
  std::unique_ptr<cairo_font_options_t, decltype(&cairo_font_options_destroy)> options(
      cairo_font_options_create(), &cairo_font_options_destroy);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr.get(), options.get());

  Page page(cr.get());
  page.color(kBlack);

  page.font(faces->bold, 20);
  page.setY(20);
  page.cell(10, "Билет на мероприятие");

  page.font(faces->bold, 16);
  page.setY(40);
  page.wrapped(10, e.Name);

  page.font(faces->regular, 12);
  page.moveDown(5);
  page.cell(8, formatDayFirst(e.StartsAt));

  if (!e.Description.empty()) {
    page.font(faces->regular, 10);
    page.moveDown(5);
    page.wrapped(6, e.Description);
  }

  page.font(faces->regular, 12);
  page.moveDown(15);
  page.cell(8, "Код для розыгрыша:");

  page.font(faces->bold, 24);
  page.color(kCodeColor);
  page.moveDown(2);
  page.cell(12, b.Code);
  page.color(kBlack);

  auto png = GenerateBarcodeImage(b);
  if (!png) return fail(wrap(png.error(), "generate qr code image"));
  if (auto st = page.image(*png, kQRLeft, page.y() + kQRGap, kQRSize, kQRSize); !st) {
    return fail(wrap(st.error(), "output pdf"));
  }

  cairo_show_page(cr.get());
  if (cairo_status_t st = cairo_status(cr.get()); st != CAIRO_STATUS_SUCCESS) {
    return fail(outputError(st));
  }
  cr.reset();
  cairo_surface_finish(surface.get());
  if (cairo_status_t st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS) {
    return fail(outputError(st));
  }
  return out;
}

}  // namespace evenko::service
