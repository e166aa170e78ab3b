#pragma once
// Text helpers that need the platform's Unicode tables.
#include <string>
#include <string_view>

namespace shell {

bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// Unicode's White_Space property (U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t c);
// The text without Unicode white space at either end (unchanged when it is not valid UTF-8).
std::string_view trim_unicode_space(std::string_view text);
// The first `max_characters` user-perceived characters (grapheme clusters) of valid UTF-8 text,
// followed by U+2026 when anything was cut off; the text itself when it is not longer. So that the
// result fits a few lines, it also holds at most twice as many code points, and it ends before a
// character of more than 16 code points, which no line could break.
std::string shorten_text(std::string_view text, std::size_t max_characters);

}  // namespace shell
