/*
 * Checks, reads, writes and re-spaces JSON text. ValidateJson runs the text through an event
 * parser that enforces syntax and the nesting limit; JsonReader and Respace rely on that check, so
 * it must come first. The reader moves a cursor through the text while codecs pull one value after
 * another, and path_ records the place for error texts. The writer appends to one buffer and keeps
 * its first error, which must be looked at before the text is used.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <cmath>

#include "base/quote.h"
#include "base/utf8.h"

namespace base {
namespace {

// Accepts every event up to the nesting limit; the first syntax error or the
// first level too deep ends the scan.
struct Checker {
  using J = nlohmann::json;
  std::string error;
  int depth = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(J::number_integer_t) { return true; }
  bool number_unsigned(J::number_unsigned_t) { return true; }
  bool number_float(J::number_float_t, const J::string_t&) { return true; }
  bool string(J::string_t&) { return true; }
  bool binary(J::binary_t&) { return true; }
  bool start_object(std::size_t) { return enter(); }
  bool key(J::string_t&) { return true; }
  bool end_object() { return --depth, true; }
  bool start_array(std::size_t) { return enter(); }
  bool end_array() { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = CleanParseError(ex.what());
    return false;
  }
  bool enter() {
    // Counting before the test lets level 128 pass and refuses level 129; returning false makes
    // sax_parse stop and report failure.
    if (++depth <= kMaxJsonDepth) return true;
    error = fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
    return false;
  }
  static std::string CleanParseError(std::string msg);
};

// The parser's message without its "[json.exception...] " tag and without the
// echo of the input it read, which may hold a secret.
std::string Checker::CleanParseError(std::string msg) {
  if (size_t tag = msg.find("] "); msg.starts_with("[json.exception") && tag != std::string::npos) {
    msg.erase(0, tag + 2);
  }
  if (size_t echo = msg.find("; last read: "); echo != std::string::npos) {
    size_t end = msg.find("; expected ", echo);
    msg.erase(echo, end == std::string::npos ? std::string::npos : end - echo);
  }
  return msg;
}

}  // namespace

Error ValidateJson(std::string_view text) {
  Checker checker;
  // A false result comes with error filled in, by parse_error or by enter(), since the other
  // handlers return true.
  if (nlohmann::json::sax_parse(text, &checker)) return {};
  return Errorf("json: {}", checker.error);
}

namespace {

std::string_view KindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return "bool";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kString:
      return "string";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  return "value";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of a well-formed string token.
std::string StringValue(std::string_view token) {
  if (token.size() < 2) return {};
  // Without a backslash the value is simply the bytes between the quotes; only escapes need the
  // full parser.
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  nlohmann::json parsed = nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false);
  return parsed.is_string() ? parsed.get<std::string>() : std::string();
}

}  // namespace

// ---- JsonReader ----

JsonKind JsonReader::Peek() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  // Past the end there is no kind to report; Skip then yields an empty token.
  if (pos_ >= text_.size()) return JsonKind::kNull;
  switch (text_[pos_]) {
    case '{':
      return JsonKind::kObject;
    case '[':
      return JsonKind::kArray;
    case '"':
      return JsonKind::kString;
    case 't':
    case 'f':
      return JsonKind::kBool;
    case 'n':
      return JsonKind::kNull;
    default:
      return JsonKind::kNumber;
  }
}

// Returns one value without surrounding white space. A string ends at its closing quote, a
// container when depth is back at zero, any other scalar before the delimiter that follows. Inside
// [12,3] it returns 12 and leaves the comma for NextElement.
std::string_view JsonReader::Skip() {
  Peek();
  size_t start = pos_;
  int depth = 0;
  bool in_string = false;
  while (pos_ < text_.size()) {
    char c = text_[pos_++];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped byte, so that \" does not close the string.
        ++pos_;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) break;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) {  // the end of the enclosing container: not ours
        --pos_;
        break;
      }
      if (--depth == 0) break;
    } else if (depth == 0 && (c == ',' || c == ':' || IsSpace(c))) {
      --pos_;
      break;
    }
  }
  // The escape step may pass the end of the text; the clamp keeps substr in range.
  pos_ = std::min(pos_, text_.size());
  return text_.substr(start, pos_ - start);
}

// Leaves the cursor just behind the opening bracket. ReadObject and ReadArray lower depth_ again
// only when the container ends normally, so a reader that returned an error must not be used
// further. Null is a type error here, hence codecs that accept it test for it first.
Error JsonReader::Enter(JsonKind kind, char open) {
  if (Peek() != kind) return TypeError(KindName(kind));
  if (depth_ >= kMaxJsonDepth) return Fail(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  ++depth_;
  if (pos_ < text_.size() && text_[pos_] == open) ++pos_;
  return {};
}

// Leaves the cursor behind the colon, before the member's value.
bool JsonReader::NextKey(std::string& key) {
  if (!NextElement()) return false;
  key = StringValue(Skip());
  Peek();
  if (pos_ < text_.size() && text_[pos_] == ':') ++pos_;
  return true;
}

// In [1,2] the first call finds 1, the second eats the comma and finds 2, the third eats the
// bracket and returns false. A value left unread would be found again, so the callback must
// consume it.
bool JsonReader::NextElement() {
  Peek();
  if (pos_ < text_.size() && text_[pos_] == ',') {
    ++pos_;
    Peek();
  }
  if (pos_ >= text_.size()) return false;
  if (text_[pos_] == '}' || text_[pos_] == ']') {
    ++pos_;
    return false;
  }
  return true;
}

// Returns the old length so that the caller can cut path_ back after the member. "tasks", index 2
// and "target" build tasks[2].target.
size_t JsonReader::PushPath(std::string_view key) {
  size_t mark = path_.size();
  if (!path_.empty()) path_ += '.';
  path_ += key;
  return mark;
}

size_t JsonReader::PushIndex(size_t index) {
  size_t mark = path_.size();
  path_ += fmt::format("[{}]", index);
  return mark;
}

Error JsonReader::UnknownKey() { return Errorf("json: unknown field {}", Quote(path_)); }

Error JsonReader::TypeError(std::string_view expected) {
  // Peek names the kind at the cursor, so the mismatch must be reported before the value is
  // skipped.
  return Fail(fmt::format("expected {}, found {}", expected, KindName(Peek())));
}

Error JsonReader::Fail(std::string_view what) {
  if (path_.empty()) return Errorf("json: {}", what);
  return Errorf("json: {}: {}", Quote(path_), what);
}

Error JsonReader::ReadString(std::string& out) {
  JsonKind kind = Peek();
  if (kind == JsonKind::kNull) {
    Skip();
    return {};
  }
  if (kind != JsonKind::kString) return TypeError("string");
  out = StringValue(Skip());
  return {};
}

Error JsonReader::ReadBool(bool& out) {
  JsonKind kind = Peek();
  if (kind != JsonKind::kNull && kind != JsonKind::kBool) return TypeError("bool");
  std::string_view token = Skip();
  // Null has been consumed too, but leaves out alone.
  if (kind == JsonKind::kBool) out = token == "true";
  return {};
}

namespace {

// A well-formed number token: a whole number, a huge whole number or one with
// a fraction or exponent.
struct Number {
  nlohmann::json value;
  // Tells a whole number too large for 64 bits, which the parser turns into floating point, from
  // one written with a fraction or exponent.
  bool integral_text = false;
};

Number ParseNumber(std::string_view token) {
  return {nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false),
          token.find_first_of(".eE") == std::string_view::npos};
}

// Reads the next value for a whole-number field of `type`. A null leaves the
// field alone; a whole number goes to `store`, which says whether it fits.
template <class Store>
Error ReadWhole(JsonReader& r, std::string_view type, Store store) {
  JsonKind kind = r.Peek();
  if (kind == JsonKind::kNull) {
    r.Skip();
    return {};
  }
  if (kind != JsonKind::kNumber) return r.TypeError(type);
  Number n = ParseNumber(r.Skip());
  bool whole = n.value.is_number_integer();  // the unsigned (non-negative) parses included
  // 1.0 and 1e3 are refused here although their values are whole; 99999999999999999999 goes on to
  // the range error below.
  if (!whole && !n.integral_text) {
    return r.Fail(fmt::format("expected {}, found number with a fraction or exponent", type));
  }
  if (whole && store(n.value)) return {};
  // Too large for any integer, or outside this field's range.
  return r.Fail(fmt::format("number out of range for {}", type));
}

}  // namespace

Error JsonReader::ReadSigned(int64_t& out, int64_t min, int64_t max, std::string_view type) {
  return ReadWhole(*this, type, [&](const nlohmann::json& v) {
    // Non-negative numbers arrive as unsigned and are compared that way, since 9223372036854775808
    // read as int64_t would turn negative. max must not be negative, and min is not looked at on
    // this branch.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(max)) return false;
      out = static_cast<int64_t>(u);
      return true;
    }
    int64_t i = v.get<int64_t>();
    if (i < min || i > max) return false;
    out = i;
    return true;
  });
}

// Compares in full width before writing, so a refused number leaves out as it was: a uint8_t field
// passes 255 as max and refuses 256.
Error JsonReader::ReadUnsigned(uint64_t& out, uint64_t max, std::string_view type) {
  return ReadWhole(*this, type, [&](const nlohmann::json& v) {
    // A parse that is not unsigned is negative.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max) return false;
    out = v.get<uint64_t>();
    return true;
  });
}

Error JsonReader::ReadDouble(double& out) {
  JsonKind kind = Peek();
  if (kind == JsonKind::kNull) {
    Skip();
    return {};
  }
  if (kind != JsonKind::kNumber) return TypeError("float64");
  // The syntax check already refused numbers beyond the range of a double.
  out = ParseNumber(Skip()).value.get<double>();
  return {};
}

// ---- JsonWriter ----

namespace {
// Printable ASCII other than the quote and the backslash stands for itself.
bool isPlainByte(char c) {
  // Bytes from 0x80 up are negative where char is signed and fail the first test; the cast refuses
  // them where it is unsigned.
  return c >= 0x20 && c != '"' && c != '\\' && static_cast<unsigned char>(c) < 0x80;
}
}  // namespace

void JsonWriter::String(std::string_view s) {
  out_ += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes, most of any text, are copied as they stand.
    size_t plain = i;
    while (plain < s.size() && isPlainByte(s[plain])) ++plain;
    if (plain > i) {
      out_.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    // The loop advances by r.size here, so invalid input must report at least one byte as well.
    utf8::Rune r = utf8::Decode(s, i);
    i += r.size;
    if (!r.valid) {
      out_ += "\ufffd";
      continue;
    }
    switch (r.code) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case 0x2028:  // line separators break JavaScript readers of the text
      case 0x2029:
        out_ += fmt::format("\\u{:04x}", static_cast<unsigned>(r.code));
        break;
      default:
        if (r.code < 0x20) {
          out_ += fmt::format("\\u{:04x}", static_cast<unsigned>(r.code));
        } else {
          utf8::Append(out_, r.code);
        }
    }
  }
  out_ += '"';
}

// JSON has no text for NaN or infinity, so nothing is appended and out() stays incomplete; the
// recorded error tells the caller.
void JsonWriter::Double(double v) {
  if (std::isnan(v)) return Fail(Error::New("json: unsupported value: NaN"));
  if (std::isinf(v)) return Fail(Errorf("json: unsupported value: {}Inf", v > 0 ? "+" : "-"));
  out_ += fmt::format("{}", v);
}

// The text is spliced in unchanged, so one malformed value would spoil the whole document.
void JsonWriter::Raw(std::string_view text) {
  if (Error err = ValidateJson(text); !err.ok()) {
    std::string_view why = err.message();
    // ValidateJson starts its errors with "json: ", which the new text supplies itself.
    why.remove_prefix(std::string_view("json: ").size());
    return Fail(Errorf("json: invalid raw value: {}", why));
  }
  out_ += text;
}

// ---- codecs defined here ----

Error JsonCodec<Duration>::Decode(JsonReader& r, Duration& v) {
  JsonKind kind = r.Peek();
  if (kind == JsonKind::kNull) {
    r.Skip();
    return {};
  }
  if (kind != JsonKind::kString) return r.TypeError("duration text");
  std::string text;
  if (Error err = r.ReadString(text); !err.ok()) return err;
  Result<Duration> d = ParseDuration(text);
  if (!d.ok()) return r.Fail(d.error().message());
  v = *d;
  return {};
}

// ---- re-spacing ----

namespace {

// Copies well-formed JSON without its white space; with `indent`, lays it out
// one member or element per line.
std::string Respace(std::string_view text, const std::string_view* indent) {
  std::string out;
  out.reserve(text.size());
  int depth = 0;
  auto newline = [&] {
    if (indent == nullptr) return;
    out += '\n';
    for (int i = 0; i < depth; ++i) out += *indent;
  };
  auto next_significant = [&](size_t i) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    return i;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      size_t start = i;
      // Strings are copied whole, so brackets, commas and blanks inside them are not taken for
      // structure. i stops on the closing quote, which the outer loop then passes.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      out.append(text.substr(start, i - start + 1));
      continue;
    }
    if (IsSpace(c)) continue;
    switch (c) {
      case '{':
      case '[': {
        // An empty container, even with blanks inside, is written as a bare pair. Moving i to the
        // closer skips its own case, so depth stays balanced.
        size_t next = next_significant(i + 1);
        if (next < text.size() && (text[next] == '}' || text[next] == ']')) {
          out += c;
          out += text[next];
          i = next;
          break;
        }
        out += c;
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        // Lowered before the line break, so the closer lines up with the line that opened the
        // container.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += c;
        if (indent != nullptr) out += ' ';
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> IndentJson(std::string_view text, std::string_view indent) {
  if (Error err = ValidateJson(text); !err.ok()) return err;
  // A non-null pointer selects the layout, so even an empty indent gives line breaks.
  return Respace(text, &indent);
}

Result<std::string> CompactJson(std::string_view text) {
  if (Error err = ValidateJson(text); !err.ok()) return err;
  // The null pointer turns off line breaks and the blank after each colon.
  return Respace(text, nullptr);
}

}  // namespace base
