#include "tools/backend_sim/json_scan.h"

namespace backend_sim {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The whole text is one object with an "id" and a "data" member.
  bool DataBody() {
    skipSpace();
    if (!object(0, true)) return false;
    skipSpace();
    // Anything but whitespace after the closing brace is refused.
    return p_ == end_ && sawId_ && sawData_;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool value(size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth + 1, false);
      case '[':
        return array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool object(size_t depth, bool top) {
    // The outermost object has depth 0 and each nested object or array adds 1; the limit bounds
    // the recursion through value() and so the stack.
    if (depth > kQuickScanDepth || !eat('{')) return false;
    skipSpace();
    if (eat('}')) return true;
    while (true) {
      std::string_view key;
      if (!string(&key)) return false;
      if (top) {
        // Comparing the raw key is exact, since no escape that string() accepts stands for a
        // letter.
        sawId_ = sawId_ || key == "id";
        sawData_ = sawData_ || key == "data";
      }
      skipSpace();
      if (!eat(':')) return false;
      skipSpace();
      if (!value(depth)) return false;
      skipSpace();
      if (eat('}')) return true;
      if (!eat(',')) return false;
      skipSpace();
    }
  }

  bool array(size_t depth) {
    if (depth > kQuickScanDepth || !eat('[')) return false;
    skipSpace();
    if (eat(']')) return true;
    while (true) {
      if (!value(depth)) return false;
      skipSpace();
      if (eat(']')) return true;
      if (!eat(',')) return false;
      skipSpace();
    }
  }

  // `raw`: the text between the quotes, escapes as written.
  bool string(std::string_view* raw) {
    if (!eat('"')) return false;
    const char* start = p_;
    while (p_ != end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (raw != nullptr) *raw = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80) return false;
      if (c == '\\') {
        if (++p_ == end_) return false;
        if (std::string_view(R"("\/bfnrt)").find(*p_) == std::string_view::npos) return false;
      }
      ++p_;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool number() {
    eat('-');
    size_t digits = 0;
    // After a leading 0 no more integer digits are taken, so 01 leaves the 1 to the caller, which
    // accepts only a comma or a closing bracket there.
    if (eat('0')) {
      digits = 1;
    } else {
      digits = this->digits();
      if (digits == 0) return false;
    }
    if (eat('.')) {
      size_t frac = this->digits();
      if (frac == 0) return false;
      digits += frac;
    }
    // Integer and fraction digits share the limit: 0.25 counts as 3.
    return digits <= 18 && (p_ == end_ || (*p_ != 'e' && *p_ != 'E'));
  }
  size_t digits() {
    size_t n = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_, ++n;
    return n;
  }

  const char* p_;
  const char* end_;
  bool sawId_ = false;
  bool sawData_ = false;
};

}  // namespace

bool QuickDataBodyOk(std::string_view text) { return Scanner(text).DataBody(); }

}  // namespace backend_sim
