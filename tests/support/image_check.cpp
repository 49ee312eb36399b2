/*
 * Reads images back from their bytes in two separate ways. PNG bytes go to libpng from memory: the
 * signature is tested, the header is read, and pixels are kept for gray images of up to 8 bits. QR
 * texts come from the zbarimg program, which is given the bytes in a temporary file and whose
 * output is read line by line.
 */
#include "support/image_check.hpp"

#include <png.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace evenko::testing {

namespace {

struct Source {
  const std::string* bytes;
  std::size_t pos = 0;
};

void readFn(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  // png_error does not return: it jumps to the setjmp in decode, so a truncated image ends there
  // and the copy below stays within the bytes.
  if (src->pos + n > src->bytes->size()) png_error(png, "read past end");
  std::memcpy(out, src->bytes->data() + src->pos, n);
  src->pos += n;
}

bool decode(const std::string& bytes, PngImage& img) {
  // The size test comes first because png_sig_cmp reads 8 bytes.
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8)) {
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Source src{&bytes};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, readFn);
  png_read_info(png, info);
  img.width = static_cast<int>(png_get_image_width(png, info));
  img.height = static_cast<int>(png_get_image_height(png, info));
  img.colorType = png_get_color_type(png, info);
  img.bitDepth = png_get_bit_depth(png, info);
  // Other color types and 16-bit gray still succeed, with the header values set and gray left
  // empty.
  if (img.colorType == PNG_COLOR_TYPE_GRAY && img.bitDepth <= 8) {
    // 1-, 2- and 4-bit gray read as 8-bit (black 0, white 255).
    if (img.bitDepth < 8) {
      // After the update a row takes one byte per pixel: 10 pixels at 1 bit are 2 bytes packed and
      // 10 here. img.bitDepth keeps the depth from the header.
      png_set_expand_gray_1_2_4_to_8(png);
      png_read_update_info(png, info);
    }
    img.gray.resize(static_cast<std::size_t>(img.width) * img.height);
    for (int y = 0; y < img.height; ++y) {
      png_read_row(png, img.gray.data() + static_cast<std::size_t>(y) * img.width, nullptr);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

std::optional<PngImage> readPng(const std::string& bytes) {
  PngImage img;
  if (!decode(bytes, img)) return std::nullopt;
  return img;
}

std::vector<std::string> readQRCodes(const std::string& imageBytes, const std::string& suffix) {
  static std::atomic<int> counter{0};
  auto path = std::filesystem::temp_directory_path() /
              fmt::format("evenko-qr-{}-{}{}", ::getpid(), ++counter, suffix);
  {
    // The inner scope closes the file, so all bytes are written before zbarimg opens it.
    std::ofstream out(path, std::ios::binary);
    out << imageBytes;
  }
  std::vector<std::string> codes;
  // Order matters: every symbology is switched off, then QR alone is switched back on.
  std::string cmd = fmt::format("zbarimg --quiet --raw -Sdisable -Sqrcode.enable '{}' 2>/dev/null",
                                path.string());
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      codes.push_back(std::move(s));
    }
    ::pclose(p);
  }
  std::filesystem::remove(path);
  return codes;
}

}  // namespace evenko::testing
