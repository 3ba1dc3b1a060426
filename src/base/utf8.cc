/*
 * Converts between UTF-8 bytes and code points. Decode gets the length from the lead byte, gathers
 * the payload bits and then checks the value; each failure returns the default Rune, invalid with
 * size 1. Append does the reverse and does not check its input.
 */
#include "base/utf8.h"

namespace base::utf8 {

Rune Decode(std::string_view s, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  size_t size;
  char32_t code;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() - pos < size) return {};
  for (size_t i = 1; i < size; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {};
    // Six bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 80 gives 0, below 0x800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, size, true};
}

void Append(std::string& out, char32_t code) {
  auto put = [&](char32_t v) { out.push_back(static_cast<char>(v)); };
  if (code < 0x80) {
    put(code);
  } else if (code < 0x800) {
    put(0xC0 | (code >> 6));
    put(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    put(0xE0 | (code >> 12));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  } else {
    put(0xF0 | (code >> 18));
    put(0x80 | ((code >> 12) & 0x3F));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  }
}

}  // namespace base::utf8
