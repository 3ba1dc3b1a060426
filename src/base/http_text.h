// HTTP texts: the standard reason phrase of a status code and the canonical
// form of a header name, as logs and error texts print them. Pure functions,
// safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// "Not Found" for 404, "Too Many Requests" for 429; empty for an unknown code.
std::string_view StatusText(int code);

// "content-type" -> "Content-Type": the first letter and every letter after a
// '-' upper case, the rest lower case. A key holding a byte that is not allowed
// in a header name (a space, ':', a control or non-ASCII byte) is returned as is.
std::string CanonicalHeaderKey(std::string_view key);

}  // namespace base
