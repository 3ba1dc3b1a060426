#include "compress/gzip.h"

// zlib declares a global function named compress, which would clash with this
// namespace; the declaration is renamed since this file never calls it.
#define compress zlib_compress_unused
#include <zlib.h>
#undef compress

#include <fmt/format.h>

#include <cstring>

namespace compress {

const base::Error kErrOutputTooLarge = base::Error::New("output too large");

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // zlib: gzip wrapper instead of zlib's
constexpr size_t kChunk = 64 * 1024;

Bytef* in(std::string_view data) { return reinterpret_cast<Bytef*>(const_cast<char*>(data.data())); }

// An inflate stream that is ended however the function leaves.
struct Inflater {
  z_stream zs{};
  gz_header header{};
  int init = Z_OK;
  Inflater() {
    init = inflateInit2(&zs, kGzipWindowBits);
    if (init == Z_OK) inflateGetHeader(&zs, &header);
  }
  ~Inflater() {
    if (init == Z_OK) inflateEnd(&zs);
  }
  std::string lastError(int rc) const {
    if (zs.msg != nullptr) return zs.msg;
    return rc == Z_BUF_ERROR ? "unexpected EOF" : zError(rc);
  }
};

}  // namespace

std::string GzipCompress(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = in(data);
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);  // the bound guarantees one call suffices
  out.resize(zs.total_out);
  out.shrink_to_fit();  // it was sized for incompressible input
  deflateEnd(&zs);
  return out;
}

bool GzipIsCompressed(std::string_view data) {
  return data.size() > 9 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b && data[2] == 0x08;
}

base::Result<std::string> GzipUncompress(std::string_view data, size_t maxOut) {
  Inflater inf;
  if (inf.init != Z_OK) return base::Errorf("could not create gzip reader: {}", zError(inf.init));
  inf.zs.next_in = in(data);
  inf.zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  bool firstMember = true;
  char buf[kChunk];
  while (true) {
    inf.zs.next_out = reinterpret_cast<Bytef*>(buf);
    inf.zs.avail_out = sizeof buf;
    int rc = inflate(&inf.zs, Z_NO_FLUSH);
    size_t got = sizeof buf - inf.zs.avail_out;
    if (out.size() + got > maxOut) {
      return base::Error::Wrap(kErrOutputTooLarge, fmt::format("unzip error: output over {} bytes", maxOut));
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      if (inf.zs.avail_in == 0) return out;
      inflateReset(&inf.zs);  // another member follows
      inflateGetHeader(&inf.zs, &inf.header);
      firstMember = false;
      continue;
    }
    if (rc == Z_OK) continue;  // progress was made
    // Z_BUF_ERROR with fresh output space: the input ended inside the stream.
    const char* stage = firstMember && inf.header.done != 1 ? "could not create gzip reader" : "unzip error";
    return base::Errorf("{}: {}", stage, inf.lastError(rc));
  }
}

std::string GzipTryUncompress(std::string_view data) {
  if (!GzipIsCompressed(data)) return std::string(data);
  base::Result<std::string> r = GzipUncompress(data);
  return r.ok() ? std::move(*r) : std::string(data);
}

}  // namespace compress
