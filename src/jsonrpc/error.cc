/*
 * Gives an error two forms: text, where absent data still shows, and a JSON object, where its key
 * is left out.
 */
#include "jsonrpc/error.h"

#include <fmt/format.h>

namespace jsonrpc {

std::string Error::String() const {
  return fmt::format("jsonrpc: code: {}, message: {}, data: {}", Code, Message,
                     Data ? Data->dump() : "<nil>");
}

void to_json(Json& j, const Error& e) {
  j = Json::object();
  j["code"] = e.Code;
  j["message"] = e.Message;
  if (e.Data) j["data"] = *e.Data;
}

}  // namespace jsonrpc
