// A fast check of the data endpoint's body, so that backend-sim need not
// build a document of every result it receives (parsing a result of tens of
// kilobytes cost more than the rest of the answer).
//
// QuickDataBodyOk says true only when the text is certainly a JSON object
// whose members include "id" and "data" — a strict subset of JSON: plain
// ASCII strings with the short escapes, integers and decimals without
// exponents of at most 18 digits, nesting up to kQuickScanDepth. Anything
// else (\u escapes, other bytes, exponents, deeper nesting, errors) says
// false, and the caller parses the body in full to decide.
#pragma once

#include <cstddef>
#include <string_view>

namespace backend_sim {

inline constexpr size_t kQuickScanDepth = 256;

bool QuickDataBodyOk(std::string_view text);

}  // namespace backend_sim
