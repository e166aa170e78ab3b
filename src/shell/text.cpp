#include "shell/text.hpp"

#include <glib.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <memory>

namespace shell {

bool is_valid_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

std::string to_valid_utf8(std::string_view bytes) {
  std::unique_ptr<gchar, decltype(&g_free)> valid(
      g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())), g_free);
  return valid.get();
}

bool is_unicode_white_space(char32_t c) {
  // The White_Space property itself: GLib's g_unichar_isspace misses U+000B and U+0085.
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_unicode_space(std::string_view text) {
  if (!is_valid_utf8(text)) return text;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && is_unicode_white_space(g_utf8_get_char(begin)))
    begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !is_unicode_white_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return {begin, static_cast<std::size_t>(end - begin)};
}

std::string shorten_text(std::string_view text, std::size_t max_characters) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
      utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> characters(
      ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status), ubrk_close);
  if (U_FAILURE(status)) return std::string(text);
  ubrk_setUText(characters.get(), utext.get(), &status);
  if (U_FAILURE(status)) return std::string(text);
  // Break positions of a UTF-8 text are byte offsets into it.
  int32_t end = ubrk_first(characters.get());
  for (std::size_t kept = 0; kept < max_characters && end != UBRK_DONE; ++kept)
    end = ubrk_next(characters.get());
  if (end == UBRK_DONE || static_cast<std::size_t>(end) >= text.size()) return std::string(text);
  return std::string(text.substr(0, static_cast<std::size_t>(end))) + "\xE2\x80\xA6";
}

}  // namespace shell
