// UTF-8 decoding and encoding shared by the text helpers of base.
//
// Decode() reads one code point and rejects what is not well-formed UTF-8
// (overlong forms, surrogates, values above U+10FFFF, cut sequences): such a
// position yields one invalid byte, so callers advance byte by byte over garbage.
// Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

struct Rune {
  char32_t code = 0;  // the code point; meaningless when !valid
  size_t size = 1;    // bytes consumed, 1 for an invalid byte
  bool valid = false;
};

// Decodes the code point that starts at s[pos]; pos must be < s.size().
Rune Decode(std::string_view s, size_t pos);

// Appends the UTF-8 form of a code point (a valid one, below U+110000).
void Append(std::string& out, char32_t code);

}  // namespace base::utf8
