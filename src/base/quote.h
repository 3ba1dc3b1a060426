// Quote: a text in double quotes with escapes, as log lines and error texts
// show user-supplied names ("Failed to create task %q").
//
// \a \b \f \n \r \t \v \\ \" are escaped by name; other control bytes and
// bytes that are not valid UTF-8 as \xHH; printable UTF-8 is kept as is; other
// code points as \uHHHH or \UHHHHHHHH (lower-case hex). Pure, safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view text);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space;
// false for controls, other spaces, format characters, private use,
// non-characters and the large unassigned ranges.
bool IsPrintable(char32_t code);

}  // namespace base
