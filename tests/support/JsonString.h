#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// `text` as a quoted JSON string: the quote, the backslash and control characters escaped, every
// other byte as it is.
std::string jsonString(std::string_view text);

}  // namespace testsupport
