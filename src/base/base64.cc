/*
 * Both encoders share one bit-accumulator loop and differ only in alphabet and padding; the
 * decoder runs the same accumulator in reverse, six bits in and eight out.
 */
#include "base/base64.h"

#include <cstdint>

namespace base {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Bits already written are shifted out at the top; at most four are still pending here, so 32
    // bits suffice.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 63]);
    }
  }
  // Zero-fills the last group: "ab" leaves 0010, which becomes 001000, 'I'.
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  while (pad && out.size() % 4 != 0) out.push_back('=');
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view in) { return Encode(in, kStandard, true); }

std::string Base64UrlEncode(std::string_view in) { return Encode(in, kUrlSafe, false); }

std::optional<std::string> Base64Decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    // Length 64 leaves out the literal's terminating NUL, so a zero byte is rejected.
    const char* p = std::char_traits<char>::find(kStandard, 64, c);
    if (p == nullptr) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(p - kStandard);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace base
