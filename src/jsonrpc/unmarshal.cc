/*
 * Maps JSON value types to the words used in decoding error texts.
 */
#include "jsonrpc/unmarshal.h"

namespace jsonrpc {

std::string_view JsonKind(nlohmann::json::value_t t) {
  switch (t) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "invalid value";
    // Signed, unsigned and floating-point values share one name; DecodeValue adds the wanted type
    // itself.
    default:
      return "number";
  }
}

}  // namespace jsonrpc
