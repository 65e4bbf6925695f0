#pragma once

#include <string>
#include <string_view>

namespace orvanta {

// The text in double quotes with backslash escapes, as the %q of our
// message formats: control characters, quotes, backslashes, invalid UTF-8
// and invisible code points are escaped; printable characters stay as
// they are.
std::string Quote(std::string_view text);

// True when a log value must be quoted: empty, or containing a space, "=",
// a double quote or anything not printable.
bool NeedsLogQuoting(std::string_view text);

}  // namespace orvanta
