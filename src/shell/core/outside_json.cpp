#include "shell/core/outside_json.hpp"

namespace shell {
namespace {

using nlohmann::json;

// The code unit of the escape "\uXXXX" at text[at], or -1 when no such escape starts there.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    int digit = 0;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The parser refuses an escaped surrogate that is not half of a pair; it becomes the escape of
// U+FFFD, of the same length. Only escapes inside strings count, each escape's character is
// skipped with it (so "\\ud800" is a backslash and text), and a text that is no JSON stays
// no JSON.
std::string with_lone_surrogates_replaced(std::string_view text) {
  std::string out(text);
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (!in_string || c != '\\') continue;
    const int unit = escaped_unit(out, i);
    if (unit < 0) {
      ++i;  // the escaped character: a quote or a backslash there ends nothing
      continue;
    }
    if (is_high_surrogate(unit) && is_low_surrogate(escaped_unit(out, i + 6))) {
      i += 11;  // both escapes of the pair
      continue;
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) out.replace(i + 2, 4, "fffd");
    i += 5;
  }
  return out;
}

// Thrown by the parse callback at the first array or object past the depth: the parse stops
// there, before anything inside it is built.
struct TooDeep {};

}  // namespace

std::expected<json, OutsideJsonError> parse_outside_json(std::string_view text,
                                                         std::size_t max_depth) {
  // The depth the callback is given is that of the value's container: an array or object that
  // opens at depth `max_depth` is one level too many.
  const json::parser_callback_t limit = [max_depth](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
    return true;
  };
  try {
    return json::parse(with_lone_surrogates_replaced(text), limit);
  } catch (const TooDeep&) {
    return std::unexpected(
        OutsideJsonError{OutsideJsonError::Kind::TooDeep,
                         "nested deeper than " + std::to_string(max_depth) + " levels"});
  } catch (const json::exception& error) {
    return std::unexpected(OutsideJsonError{OutsideJsonError::Kind::NotJson, error.what()});
  }
}

}  // namespace shell
