#pragma once
// QR symbols as black-and-white PNG images (1-bit grayscale): error correction level M, the smallest symbol
// version and the data modes the encoder finds best, no quiet zone, scaled by the largest
// whole module size that fits the square and centred on white. Thread-safe.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace evenko::service {

inline constexpr int kQRImageSize = 300;

// The PNG bytes of the QR symbol of `text` in a `size` × `size` image. Failures:
// "generate qr code: ...", "scale qr code: can not scale barcode to an image smaller than
// NxN", "encode png: ...".
Result<std::string> qrPNG(std::string_view text, int size = kQRImageSize);

// A grayscale PNG of `width` × `height` 8-bit pixels, default compression.
Result<std::string> encodeGrayPNG(const unsigned char* pixels, int width, int height);

}  // namespace evenko::service
