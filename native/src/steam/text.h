#pragma once
#include <string>
#include <string_view>

namespace qox::steam {

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in);
std::string_view trim(std::string_view s);

}  // namespace qox::steam
