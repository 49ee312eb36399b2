#include "service/qr_image.hpp"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace evenko::service {

namespace {

struct PngWrite {
  std::string* out;
  std::string error;
};

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* w = static_cast<PngWrite*>(png_get_io_ptr(png));
  w->out->append(reinterpret_cast<const char*>(data), n);
}

void pngFlush(png_structp) {}

void pngError(png_structp png, png_const_charp msg) {
  auto* w = static_cast<PngWrite*>(png_get_error_ptr(png));
  w->error = msg ? msg : "libpng error";
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Runs libpng; kept free of objects with destructors between setjmp and any longjmp.
bool writePng(PngWrite& w, const unsigned char* pixels, int width, int height, int bitDepth,
              std::size_t rowBytes) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, pngError, pngWarning);
  if (!png) {
    w.error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    w.error = "out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &w, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
               bitDepth,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(pixels + static_cast<std::size_t>(y) * rowBytes));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> encodeGrayPNG(const unsigned char* pixels, int width, int height) {
  std::string out;
  PngWrite w{&out, {}};
  if (!writePng(w, pixels, width, height, 8, static_cast<std::size_t>(width))) {
    return failMsg("encode png: " + w.error);
  }
  return out;
}

Result<std::string> qrPNG(std::string_view text, int size) {
  std::string input(text);
  // Version 0 asks for the smallest version; QR_MODE_8 with case sensitivity lets the
  // encoder split the text into numeric, alphanumeric and byte segments as fits best.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!qr) {
    int err = errno;
    return failMsg(fmt::format("generate qr code: {}",
                               err == ERANGE ? "content too long" : std::strerror(err)));
  }
  const int modules = qr->width;
  const int scale = size / modules;
  if (scale < 1) {
    return failMsg(fmt::format(
        "scale qr code: can not scale barcode to an image smaller than {}x{}", modules, modules));
  }
  const int offset = (size - modules * scale) / 2;
  // One bit per pixel (1 white, 0 black), rows padded to whole bytes: a twelfth of the
  // bytes of an 8-bit image to filter and compress, for the same picture.
  const std::size_t rowBytes = (static_cast<std::size_t>(size) + 7) / 8;
  std::vector<unsigned char> bits(rowBytes * static_cast<std::size_t>(size), 0xFF);
  for (int my = 0; my < modules; ++my) {
    unsigned char* first = bits.data() + static_cast<std::size_t>(offset + my * scale) * rowBytes;
    for (int mx = 0; mx < modules; ++mx) {
      if ((qr->data[my * modules + mx] & 1) == 0) continue;
      for (int x = offset + mx * scale; x < offset + (mx + 1) * scale; ++x) {
        first[x / 8] &= static_cast<unsigned char>(~(0x80u >> (x % 8)));
      }
    }
    // The module's other pixel rows are the same as its first.
    for (int y = 1; y < scale; ++y) std::memcpy(first + y * rowBytes, first, rowBytes);
  }
  std::string out;
  PngWrite w{&out, {}};
  if (!writePng(w, bits.data(), size, size, 1, rowBytes)) {
    return failMsg("encode png: " + w.error);
  }
  return out;
}

}  // namespace evenko::service
