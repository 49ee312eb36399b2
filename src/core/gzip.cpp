/*
 * Packs and unpacks whole gzip bodies with zlib. Compression is one call into a buffer sized
 * beforehand; decompression loops over a fixed buffer, since the unpacked size is not known until
 * the end. Each zlib stream that was started is ended before its function returns.
 */
#include "core/gzip.hpp"

#include <zlib.h>

namespace evenko {

namespace {
// 15 window bits + 16: a gzip header and trailer instead of zlib's.
constexpr int kGzipWindow = 15 + 16;
}  // namespace

Result<std::string> gzipCompress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return failMsg("gzip: cannot start the compressor");
  }
  std::string out;
  // With room for the worst case, a single deflate call with Z_FINISH can reach the end of the
  // stream, so no loop is needed.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return failMsg("gzip: compression failed");
  out.resize(written);
  return out;
}

Result<std::string> gzipDecompress(std::string_view body, std::size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) return failMsg("gzip: cannot start the reader");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // An empty body ends here too: inflate can make no progress and answers Z_BUF_ERROR.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const std::size_t got = sizeof buf - zs.avail_out;
    // Checked before appending, so the result never grows past the limit; exactly `limit` bytes
    // still pass.
    if (out.size() + got > limit) {
      inflateEnd(&zs);
      return fail(ErrBodyTooLarge);
    }
    out.append(buf, got);
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) break;  // cut short
  }
  inflateEnd(&zs);
  // Bytes left after the gzip trailer are refused as well, a second gzip member included.
  if (rc != Z_STREAM_END || zs.avail_in != 0) {
    return fail(withDetail(ErrValidation, "body is not valid gzip"));
  }
  return out;
}

}  // namespace evenko
