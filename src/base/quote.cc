/*
 * Turns arbitrary bytes into a double-quoted text with escapes. Quote copies plain ASCII in runs
 * and hands the rest to utf8::Decode at the current index, then picks a named escape, the
 * character itself or a hex escape, with IsPrintable deciding between the last two. The index
 * moves on by a run, a decoded size or one byte on each pass, so the loop ends for any input.
 */
#include "base/quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace base {
namespace {

// Both ends are inclusive. Ranges in the table must stay sorted and disjoint, since the search
// tests a single candidate.
struct Range {
  char32_t lo, hi;
};

// Code points at or above U+00A0 that are not printable, sorted.
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0},    {0x00AD, 0x00AD},   {0x0378, 0x0379},   {0x0380, 0x0383},
    {0x038B, 0x038B},    {0x038D, 0x038D},   {0x03A2, 0x03A2},   {0x0530, 0x0530},
    {0x0557, 0x0558},    {0x058B, 0x058C},   {0x0590, 0x0590},   {0x05C8, 0x05CF},
    {0x05EB, 0x05EE},    {0x05F5, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070E, 0x070F},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},  // surrogates and private use
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD},  {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},  {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x323B0, 0xE00FF},
    {0xE01F0, 0x10FFFF},  // unassigned, tags' tail, private use planes
};

bool InRanges(char32_t code) {
  // Finds the first range that starts after code, so only its predecessor can hold it: for U+00AD
  // that is {0x00AD, 0x00AD}.
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), code,
                             [](char32_t c, const Range& r) { return c < r.lo; });
  // The begin() test comes first because a code below the first range has no predecessor.
  return it != std::begin(kNotPrintable) && code <= std::prev(it)->hi;
}

}  // namespace

bool IsPrintable(char32_t code) {
  if (code < 0x80) return code >= 0x20 && code != 0x7F;
  // U+0080 to U+009F are controls the table does not list.
  if (code < 0xA0) return false;
  if (code > 0x10FFFF) return false;
  return !InRanges(code);
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // A run of plain printable ASCII goes over as it is, in one copy.
    size_t plain = i;
    // Bytes from 0x80 up stop the run whether char is signed (negative, below 0x20) or unsigned
    // (above 0x7E).
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F && text[plain] != '"' &&
           text[plain] != '\\') {
      plain++;
    }
    if (plain > i) {
      out.append(text, i, plain - i);
      i = plain;
      continue;
    }
    utf8::Rune r = utf8::Decode(text, i);
    if (!r.valid) {
      // The cast keeps a signed char from widening to a negative number, so byte 0xFF prints as
      // \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    i += r.size;
    switch (r.code) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (IsPrintable(r.code)) {
      utf8::Append(out, r.code);
    } else if (r.code < 0x20 || r.code == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.code));
    } else if (r.code < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.code));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r.code));
    }
  }
  out += '"';
  return out;
}

}  // namespace base
