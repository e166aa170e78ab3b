#pragma once
// Text helpers that need the platform's Unicode tables.
#include <string>
#include <string_view>

namespace shell {

bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace shell
