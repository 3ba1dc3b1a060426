// The core's plain HTTP paths, answered on the RPC server's HTTP threads:
// "/helloworld" (any method: 200 "Hello World!") and "/ping" (body
// {"ping": n}: 200 {"timestamp": ..., "pong": n, "ticks": ...}; a body that
// does not decode: 400 with the decoder's text). The process entry calls
// RegisterHttpCmds once, before the thread context exists.
#pragma once

#include <string>

namespace core {

void RegisterHttpCmds();

// The current local time as "2006-01-02 15:04:05.123456789 +0100 CET m=+1.234567890"
// (the fraction without trailing zeros; m= the monotonic seconds since start).
std::string LocalTimeText();

}  // namespace core
