// The body of one HTTP request as it arrives, decoded and held to one limit.
//
// HttpBody takes the body in the pieces the server reads (however the request
// frames it: Content-Length or chunked) and decodes its Content-Encoding as it
// goes (identity, or gzip streamed through a fixed window). One limit covers
// the body as received and as decoded: past it, further bytes are counted and
// dropped, so a request never holds more than `limit` bytes plus the window,
// and Finish reports kErrBodyTooLarge. Not thread-safe; one per request.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace core {

extern const base::Error kErrBodyTooLarge;  // "request body too large"

class HttpBody {
 public:
  // Whether a Content-Encoding value (absent: empty) can be decoded.
  static bool Decodes(std::string_view contentEncoding);

  // `contentEncoding` must be one that Decodes accepts.
  HttpBody(std::string_view contentEncoding, size_t limit);
  ~HttpBody();
  HttpBody(const HttpBody&) = delete;
  HttpBody& operator=(const HttpBody&) = delete;

  void Add(std::string_view bytes);

  // The decoded body, once the request has ended. Errors: kErrBodyTooLarge
  // (wrapped, with the limit), "bad gzip request body: ..." (corrupt or
  // truncated stream).
  base::Result<std::string> Finish();

 private:
  struct Inflater;
  void fail(base::Error err);

  size_t limit_;
  size_t received_ = 0;
  std::string body_;
  std::unique_ptr<Inflater> gzip_;  // null for identity
  base::Error err_;
};

}  // namespace core
