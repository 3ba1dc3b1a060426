// Strict decoding of a record that uses every kind of member. Whatever decodes
// must encode, and the encoded text must decode back to the same text.
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

// Nested record that Sample holds directly, as an optional and as list elements, so the same field
// list is exercised in three positions.
struct Inner {
  std::string name;
  int32_t port = 0;
  base::RawJson raw;
  // Defined as a friend inside the struct, so it is found only by argument-dependent lookup
  // through the JsonTag<Inner> argument.
  friend auto JsonFields(base::JsonTag<Inner>) {
    return base::Fields(base::Field("name", &Inner::name),
                        base::Field("port", &Inner::port, base::kOmitEmpty),
                        base::Field("raw", &Inner::raw, base::kOmitEmpty));
  }
};

struct Sample {
  std::string id;
  bool flag = false;
  uint8_t small = 0;
  int64_t big = 0;
  double ratio = 0;
  base::Duration every{0};
  Inner inner;
  std::optional<Inner> maybe;
  std::vector<Inner> list;
  std::map<std::string, std::vector<uint32_t>> table;
  base::RawJson params;
  nlohmann::json any;
  friend auto JsonFields(base::JsonTag<Sample>) {
    using base::Field;
    using base::kOmitEmpty;
    return base::Fields(Field("id", &Sample::id), Field("flag", &Sample::flag, kOmitEmpty),
                        Field("small", &Sample::small), Field("big", &Sample::big),
                        Field("ratio", &Sample::ratio), Field("every", &Sample::every),
                        Field("inner", &Sample::inner), Field("maybe", &Sample::maybe, kOmitEmpty),
                        Field("list", &Sample::list), Field("table", &Sample::table, kOmitEmpty),
                        Field("params", &Sample::params), Field("any", &Sample::any, kOmitEmpty));
  }
};

// Aborts rather than using assert, so a broken property still stops the fuzzer when NDEBUG is
// defined.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<Sample> decoded = base::ParseJson<Sample>(text, base::UnknownKeys::kRefuse);
  if (decoded.ok()) {
    base::Result<std::string> encoded = base::EncodeJson(*decoded);
    Check(encoded.ok());
    // Unknown keys are refused here too, so the encoder may only write keys that the field list
    // declares.
    base::Result<Sample> again = base::ParseJson<Sample>(*encoded, base::UnknownKeys::kRefuse);
    Check(again.ok());
    base::Result<std::string> reencoded = base::EncodeJson(*again);
    // Compares the two encodings, not the input, whose spacing or key order may legitimately
    // differ. Sample has no equality operator, so text stands in for the value.
    Check(reencoded.ok() && *reencoded == *encoded);
  }
  // Runs even when the text is no Sample, so JSON of other shapes is covered as well.
  base::Result<std::string> compact = base::CompactJson(text);
  if (compact.ok()) {
    base::Result<std::string> indented = base::IndentJson(text);
    Check(indented.ok());
    base::Result<std::string> recompacted = base::CompactJson(*indented);
    // Indenting may add only whitespace: {"a":1} spread over several lines must compact to {"a":1}
    // again.
    Check(recompacted.ok() && *recompacted == *compact);
  }
  return 0;
}
