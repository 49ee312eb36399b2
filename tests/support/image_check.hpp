#pragma once
// Reading images back in tests: PNG headers and pixels through libpng, and QR symbols
// through the zbarimg program (zbar-tools).

#include <optional>
#include <string>
#include <vector>

namespace evenko::testing {

struct PngImage {
  int width = 0;
  int height = 0;
  int colorType = 0;  // PNG_COLOR_TYPE_*
  int bitDepth = 0;
  std::vector<unsigned char> gray;  // one byte per pixel, rows top to bottom (gray images)
};

// The decoded image; nothing when the bytes are not a PNG.
std::optional<PngImage> readPng(const std::string& bytes);

// The texts of the QR symbols zbarimg finds in the image bytes (any format zbarimg
// reads), one per symbol; empty when none was found.
std::vector<std::string> readQRCodes(const std::string& imageBytes, const std::string& suffix = ".png");

}  // namespace evenko::testing
