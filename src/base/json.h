// JSON for the agent's records: one field table per record drives decoding
// (strict or lenient, into an existing value) and encoding (keys in table
// order, members left out where the table says so).
//
//   struct Target {
//     std::string host;
//     int port = 0;
//     base::RawJson params;  // kept as the exact source text
//     friend auto JsonFields(base::JsonTag<Target>) {
//       return base::Fields(base::Field("host", &Target::host),
//                           base::Field("port", &Target::port, base::kOmitEmpty),
//                           base::Field("params", &Target::params, base::kOmitEmpty));
//     }
//   };
//   base::Error err = base::DecodeJson(text, target, base::UnknownKeys::kRefuse);
//   base::Result<std::string> out = base::EncodeJson(target);
//
// A record's table may also be a free function JsonFields(base::JsonTag<T>)
// beside the type; a derived record lists its base's keys at its own level with
// std::tuple_cat(base::FieldsOf<Base>(), base::Fields(...)). Member types:
// std::string, bool, integers (range-checked), floating point, base::Duration
// (as duration text, "1m30s"), base::RawJson, nlohmann::json and ordered_json,
// std::optional, std::vector, std::map<std::string, V> and nested records.
// Other types join by specialising base::JsonCodec<T>.
//
// Decoding: keys match exactly; present keys replace (nested records merge,
// lists and maps are replaced whole; a repeated key: the last wins), absent
// keys leave the member as it was; null leaves scalars and records alone,
// clears optionals, vectors and maps, and is kept as "null" by RawJson. The
// decode works on a copy, so on error the target is left unchanged. Error texts
// name the key path and the expected type, never a string's content (it may be
// a secret). All functions are reentrant; a JsonReader or JsonWriter belongs to
// one call on one thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/result.h"

namespace base {

// A JSON value kept as its exact source bytes and written back unchanged.
// Empty means absent (written as null).
class RawJson {
 public:
  RawJson() = default;
  explicit RawJson(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const RawJson&, const RawJson&) = default;

 private:
  std::string text_;
};

enum class UnknownKeys { kIgnore, kRefuse };

// The deepest nesting of objects and arrays any JSON text from outside may
// have. Every entry point below refuses deeper text with "json: nesting
// deeper than 128 levels" before it builds or walks anything, so no walk over
// a decoded value (nlohmann's copy, dump and compare recurse) can exhaust the
// stack.
inline constexpr int kMaxJsonDepth = 128;

// Success when `text` is one well-formed JSON value nested at most
// kMaxJsonDepth levels; the error names the place or the depth.
Error ValidateJson(std::string_view text);

// A JSON tree of `text` after ValidateJson: the way to build an nlohmann value
// from outside input.
template <typename J = nlohmann::json>
Result<J> ParseJsonTree(std::string_view text) {
  if (Error err = ValidateJson(text); !err.ok()) return err;
  return J::parse(text, nullptr, /*allow_exceptions=*/false);
}

// ---- field tables ----

enum FieldFlags : unsigned {
  kOmitEmpty = 1,  // left out when empty: "", 0, false, absent optional, empty container
};

template <typename T>
struct JsonTag {};

template <typename R, typename M>
struct FieldSpec {
  std::string_view key;
  M R::*member;
  unsigned flags;
};

template <typename R, typename M>
constexpr FieldSpec<R, M> Field(std::string_view key, M R::*member, unsigned flags = 0) {
  return {key, member, flags};
}

template <typename... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return {fields...};
}

template <typename T>
concept JsonRecord = requires { JsonFields(JsonTag<T>{}); };

template <JsonRecord T>
auto FieldsOf() {
  return JsonFields(JsonTag<T>{});
}

// ---- reader and writer used by the codecs ----

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

// Walks a JSON text that has already been checked to be well-formed.
class JsonReader {
 public:
  JsonReader(std::string_view text, UnknownKeys unknown) : text_(text), unknown_(unknown) {}

  JsonKind Peek();
  // Skips the value at the cursor and returns its exact text.
  std::string_view Skip();

  Error ReadString(std::string& out);
  Error ReadBool(bool& out);
  Error ReadSigned(int64_t& out, int64_t min, int64_t max, std::string_view type);
  Error ReadUnsigned(uint64_t& out, uint64_t max, std::string_view type);
  Error ReadDouble(double& out);

  // Calls on_member(key, known) with the cursor on each member's value; the
  // callback reads the value, or sets known = false to have it skipped (or
  // refused, under UnknownKeys::kRefuse).
  template <typename F>
  Error ReadObject(F&& on_member);
  // Calls on_element(index) with the cursor on each element.
  template <typename F>
  Error ReadArray(F&& on_element);

  // "json: \"a.b\": expected <type>, found <kind>".
  Error TypeError(std::string_view expected);
  // "json: \"a.b\": <what>".
  Error Fail(std::string_view what);

 private:
  Error Enter(JsonKind kind, char open);
  bool NextKey(std::string& key);
  bool NextElement();
  size_t PushPath(std::string_view key);
  size_t PushIndex(size_t index);
  Error UnknownKey();

  std::string_view text_;
  size_t pos_ = 0;
  UnknownKeys unknown_;
  int depth_ = 0;
  std::string path_;  // "auth.credentials", "tasks[2].target" — for error texts
};

// Accumulates compact JSON text; the first failure is kept.
class JsonWriter {
 public:
  std::string& out() { return out_; }
  void String(std::string_view s);  // quoted, escaped; invalid UTF-8 becomes U+FFFD
  void Double(double v);            // NaN and infinities fail
  void Raw(std::string_view text);  // well-formed JSON, copied unchanged
  void Fail(Error err) {
    if (error_.ok()) error_ = std::move(err);
  }
  const Error& error() const { return error_; }

 private:
  std::string out_;
  Error error_;
};

// ---- codecs: Decode(reader, value), Encode(writer, value), IsEmpty(value) ----

template <typename T>
struct JsonCodec;

template <>
struct JsonCodec<std::string> {
  static Error Decode(JsonReader& r, std::string& v) { return r.ReadString(v); }
  static void Encode(JsonWriter& w, const std::string& v) { w.String(v); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct JsonCodec<bool> {
  static Error Decode(JsonReader& r, bool& v) { return r.ReadBool(v); }
  static void Encode(JsonWriter& w, bool v) { w.out() += v ? "true" : "false"; }
  static bool IsEmpty(bool v) { return !v; }
};

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct JsonCodec<T> {
  static std::string TypeName() {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  }
  static Error Decode(JsonReader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x = v;  // kept by null
      Error err = r.ReadSigned(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), TypeName());
      if (err.ok()) v = static_cast<T>(x);
      return err;
    } else {
      uint64_t x = v;
      Error err = r.ReadUnsigned(x, std::numeric_limits<T>::max(), TypeName());
      if (err.ok()) v = static_cast<T>(x);
      return err;
    }
  }
  static void Encode(JsonWriter& w, T v) { w.out() += std::to_string(v); }
  static bool IsEmpty(T v) { return v == 0; }
};

template <typename T>
  requires std::is_floating_point_v<T>
struct JsonCodec<T> {
  static Error Decode(JsonReader& r, T& v) {
    double x = static_cast<double>(v);
    Error err = r.ReadDouble(x);
    if (err.ok()) v = static_cast<T>(x);
    return err;
  }
  static void Encode(JsonWriter& w, T v) { w.Double(static_cast<double>(v)); }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct JsonCodec<Duration> {
  static Error Decode(JsonReader& r, Duration& v);
  static void Encode(JsonWriter& w, Duration v) { w.String(FormatDuration(v)); }
  static bool IsEmpty(Duration v) { return v.count() == 0; }
};

template <>
struct JsonCodec<RawJson> {
  static Error Decode(JsonReader& r, RawJson& v) {
    v = RawJson(std::string(r.Skip()));
    return {};
  }
  static void Encode(JsonWriter& w, const RawJson& v) { w.Raw(v.empty() ? "null" : v.text()); }
  static bool IsEmpty(const RawJson& v) { return v.empty(); }
};

template <typename J>
  requires(std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>)
struct JsonCodec<J> {
  static Error Decode(JsonReader& r, J& v) {
    v = J::parse(r.Skip(), nullptr, /*allow_exceptions=*/false);
    return {};
  }
  static void Encode(JsonWriter& w, const J& v) {
    w.out() += v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  }
  static bool IsEmpty(const J& v) { return v.is_null(); }
};

template <typename T>
struct JsonCodec<std::optional<T>> {
  static Error Decode(JsonReader& r, std::optional<T>& v) {
    if (r.Peek() == JsonKind::kNull) {
      r.Skip();
      v.reset();
      return {};
    }
    if (!v.has_value()) v.emplace();
    return JsonCodec<T>::Decode(r, *v);
  }
  static void Encode(JsonWriter& w, const std::optional<T>& v) {
    if (v.has_value()) {
      JsonCodec<T>::Encode(w, *v);
    } else {
      w.out() += "null";
    }
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

template <typename T>
struct JsonCodec<std::vector<T>> {
  static Error Decode(JsonReader& r, std::vector<T>& v) {
    if (r.Peek() == JsonKind::kNull) {
      r.Skip();
      v.clear();
      return {};
    }
    std::vector<T> items;
    Error err = r.ReadArray([&](size_t) { return JsonCodec<T>::Decode(r, items.emplace_back()); });
    if (err.ok()) v = std::move(items);
    return err;
  }
  static void Encode(JsonWriter& w, const std::vector<T>& v) {
    w.out() += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) w.out() += ',';
      JsonCodec<T>::Encode(w, v[i]);
    }
    w.out() += ']';
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

template <typename V>
struct JsonCodec<std::map<std::string, V>> {
  using Map = std::map<std::string, V>;
  static Error Decode(JsonReader& r, Map& v) {
    if (r.Peek() == JsonKind::kNull) {
      r.Skip();
      v.clear();
      return {};
    }
    Map items;
    Error err = r.ReadObject([&](std::string_view key, bool&) {
      V& item = items[std::string(key)];
      item = V{};  // a repeated key starts over
      return JsonCodec<V>::Decode(r, item);
    });
    if (err.ok()) v = std::move(items);
    return err;
  }
  static void Encode(JsonWriter& w, const Map& v) {
    w.out() += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) w.out() += ',';
      first = false;
      w.String(key);
      w.out() += ':';
      JsonCodec<V>::Encode(w, item);
    }
    w.out() += '}';
  }
  static bool IsEmpty(const Map& v) { return v.empty(); }
};

template <JsonRecord T>
struct JsonCodec<T> {
  static Error Decode(JsonReader& r, T& v) {
    if (r.Peek() == JsonKind::kNull) {
      r.Skip();
      return {};
    }
    const auto fields = FieldsOf<T>();
    return r.ReadObject([&](std::string_view key, bool& known) {
      known = false;
      Error err;
      auto try_field = [&](const auto& f) {  // the first field with this key takes the value
        if (known || f.key != key) return;
        known = true;
        err = DecodeMember(r, v.*(f.member));
      };
      std::apply([&](const auto&... f) { (try_field(f), ...); }, fields);
      return err;
    });
  }
  static void Encode(JsonWriter& w, const T& v) {
    w.out() += '{';
    bool first = true;
    std::apply([&](const auto&... f) { (EncodeMember(w, f, v.*(f.member), first), ...); }, FieldsOf<T>());
    w.out() += '}';
  }
  static bool IsEmpty(const T&) { return false; }

 private:
  template <typename M>
  static Error DecodeMember(JsonReader& r, M& member) {
    return JsonCodec<M>::Decode(r, member);
  }
  template <typename F, typename M>
  static void EncodeMember(JsonWriter& w, const F& field, const M& member, bool& first) {
    if ((field.flags & kOmitEmpty) != 0 && JsonCodec<M>::IsEmpty(member)) return;
    if (!first) w.out() += ',';
    first = false;
    w.String(field.key);
    w.out() += ':';
    JsonCodec<M>::Encode(w, member);
  }
};

// ---- entry points ----

// Decodes `text` into the existing `out`: present keys replace, absent keys stay.
// Under UnknownKeys::kRefuse an unknown key fails with `json: unknown field "x"`.
template <typename T>
Error DecodeJson(std::string_view text, T& out, UnknownKeys unknown = UnknownKeys::kIgnore) {
  if (Error err = ValidateJson(text); !err.ok()) return err;
  T copy = out;
  JsonReader reader(text, unknown);
  if (Error err = JsonCodec<T>::Decode(reader, copy); !err.ok()) return err;
  out = std::move(copy);
  return {};
}

// Decodes `text` into a default-constructed T.
template <typename T>
Result<T> ParseJson(std::string_view text, UnknownKeys unknown = UnknownKeys::kIgnore) {
  T value{};
  if (Error err = DecodeJson(text, value, unknown); !err.ok()) return err;
  return value;
}

// Compact JSON text; fails for NaN, infinities and malformed raw members.
template <typename T>
Result<std::string> EncodeJson(const T& value) {
  JsonWriter writer;
  JsonCodec<T>::Encode(writer, value);
  if (!writer.error().ok()) return writer.error();
  return std::move(writer.out());
}

// Re-spaces well-formed JSON text: one member or element per line, `indent`
// per level, "key": value; empty objects and arrays stay {} and [].
Result<std::string> IndentJson(std::string_view text, std::string_view indent = "  ");
// Removes insignificant white space, keeping member order and number texts.
Result<std::string> CompactJson(std::string_view text);

template <typename T>
Result<std::string> EncodeJsonIndent(const T& value, std::string_view indent = "  ") {
  Result<std::string> compact = EncodeJson(value);
  if (!compact.ok()) return compact;
  return IndentJson(*compact, indent);
}

// The record as a JSON tree, for callers that assemble larger documents.
template <typename T>
Result<nlohmann::ordered_json> EncodeJsonValue(const T& value) {
  Result<std::string> text = EncodeJson(value);
  if (!text.ok()) return text.error();
  return nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
}

// ---- JsonReader templates ----

template <typename F>
Error JsonReader::ReadObject(F&& on_member) {
  if (Error err = Enter(JsonKind::kObject, '{'); !err.ok()) return err;
  std::string key;
  while (NextKey(key)) {
    size_t mark = PushPath(key);
    bool known = true;
    Error err = on_member(std::string_view(key), known);
    if (err.ok() && !known) {
      if (unknown_ == UnknownKeys::kRefuse) {
        err = UnknownKey();
      } else {
        Skip();
      }
    }
    path_.resize(mark);
    if (!err.ok()) return err;
  }
  --depth_;
  return {};
}

template <typename F>
Error JsonReader::ReadArray(F&& on_element) {
  if (Error err = Enter(JsonKind::kArray, '['); !err.ok()) return err;
  for (size_t i = 0; NextElement(); ++i) {
    size_t mark = PushIndex(i);
    Error err = on_element(i);
    path_.resize(mark);
    if (!err.ok()) return err;
  }
  --depth_;
  return {};
}

}  // namespace base
