#include "core/http_body.h"

// zlib declares a global function named compress, which would clash with the
// compress namespace that other headers bring in; this file never calls it.
#define compress zlib_compress_unused
#include <zlib.h>
#undef compress

#include <strings.h>

namespace core {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // zlib: gzip wrapper instead of zlib's
constexpr size_t kWindow = 64 * 1024;

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isGzip(std::string_view coding) {
  return equalsNoCase(coding, "gzip") || equalsNoCase(coding, "x-gzip");
}

}  // namespace

const base::Error kErrBodyTooLarge = base::Error::New("request body too large");

struct HttpBody::Inflater {
  z_stream zs{};
  bool ended = true;  // between members: nothing started yet, or a member ended
  Inflater() { inflateInit2(&zs, kGzipWindowBits); }
  ~Inflater() { inflateEnd(&zs); }
  std::string lastError(int rc) const { return zs.msg != nullptr ? zs.msg : zError(rc); }
};

bool HttpBody::Decodes(std::string_view contentEncoding) {
  return contentEncoding.empty() || equalsNoCase(contentEncoding, "identity") || isGzip(contentEncoding);
}

HttpBody::HttpBody(std::string_view contentEncoding, size_t limit) : limit_(limit) {
  if (isGzip(contentEncoding)) gzip_ = std::make_unique<Inflater>();
}

HttpBody::~HttpBody() = default;

void HttpBody::fail(base::Error err) {
  err_ = std::move(err);
  body_ = std::string();  // the memory goes back now, not when the request ends
  gzip_.reset();
}

void HttpBody::Add(std::string_view bytes) {
  received_ += bytes.size();
  if (!err_.ok()) return;
  if (received_ > limit_)
    return fail(base::Wrapf(kErrBodyTooLarge, "{}: over {} bytes", kErrBodyTooLarge, limit_));
  if (!gzip_) {
    body_.append(bytes);
    return;
  }
  z_stream& zs = gzip_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  char window[kWindow];
  do {
    if (gzip_->ended) {
      if (zs.avail_in == 0) return;
      if (zs.total_in > 0) inflateReset(&zs);  // another gzip member follows
      gzip_->ended = false;
    }
    zs.next_out = reinterpret_cast<Bytef*>(window);
    zs.avail_out = sizeof window;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof window - zs.avail_out;
    if (body_.size() + got > limit_) {
      return fail(base::Wrapf(kErrBodyTooLarge, "{}: decoded over {} bytes", kErrBodyTooLarge, limit_));
    }
    body_.append(window, got);
    if (rc == Z_STREAM_END) {
      gzip_->ended = true;
    } else if (rc == Z_BUF_ERROR) {
      return;  // all input taken; the rest comes with the next piece
    } else if (rc != Z_OK) {
      return fail(base::Errorf("bad gzip request body: {}", gzip_->lastError(rc)));
    }
    // A full window may leave output pending inside the stream.
  } while (zs.avail_in > 0 || zs.avail_out == 0);
}

base::Result<std::string> HttpBody::Finish() {
  if (err_.ok() && gzip_ && !gzip_->ended) fail(base::Errorf("bad gzip request body: unexpected EOF"));
  if (!err_.ok()) return err_;
  return std::move(body_);
}

}  // namespace core
