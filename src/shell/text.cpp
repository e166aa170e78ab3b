#include "shell/text.hpp"

#include <glib.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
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

namespace {

// No line can break inside a user-perceived character, and one may hold any number of code points
// (a run of conjoining jamo or of spacing marks, emoji joined by ZWJ): a line holding a long one is
// as wide as it likes. The longest characters of real text (emoji sequences, conjuncts) hold about
// ten.
constexpr std::size_t MAX_CHARACTER_CODE_POINTS = 16;

std::size_t code_points(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  }));
}

}  // namespace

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
  // Break positions of a UTF-8 text are byte offsets into it. Whole characters are kept while
  // each limit holds; the text is cut before the first one that would break one.
  const std::size_t max_code_points = 2 * max_characters;
  std::size_t kept = 0, kept_code_points = 0;
  int32_t end = ubrk_first(characters.get());
  for (int32_t next = ubrk_next(characters.get()); next != UBRK_DONE;
       next = ubrk_next(characters.get())) {
    const std::size_t length = code_points(
        text.substr(static_cast<std::size_t>(end), static_cast<std::size_t>(next - end)));
    if (kept == max_characters || length > MAX_CHARACTER_CODE_POINTS ||
        kept_code_points + length > max_code_points)
      return std::string(text.substr(0, static_cast<std::size_t>(end))) + "\xE2\x80\xA6";
    ++kept;
    kept_code_points += length;
    end = next;
  }
  return std::string(text);
}

}  // namespace shell
