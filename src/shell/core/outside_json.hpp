#pragma once
// JSON that comes from outside the program: a page's command arguments and script answers, the
// state files on the disk, a second launch's hand-over. Read with a limit on its nesting, so that
// the value handed back can be copied, compared and written out with the stack the program has
// (the parser itself is iterative; copies, comparisons and dumps of a value recurse), and with
// its lone surrogates read as a browser hands such text to the system.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace shell {

// How deep a page's JSON may nest. The records pages send are two or three levels deep; this
// leaves room for anything a real page sends.
inline constexpr std::size_t PAGE_JSON_DEPTH = 64;

struct OutsideJsonError {
  enum class Kind { NotJson, TooDeep } kind;
  std::string message;
};

// Reads `text` as one JSON value in which at most `max_depth` arrays and objects are open at
// once (a number has depth 0, {"a": {}} depth 2). A text nested deeper is refused where the
// parse reaches the level too many, so nothing deeper than `max_depth` is ever built. Each escape
// of a lone UTF-16 surrogate (what JSON.stringify writes for a text cut inside a pair) reads as
// U+FFFD; a pair written as two escapes stays its one character.
std::expected<nlohmann::json, OutsideJsonError> parse_outside_json(std::string_view text,
                                                                   std::size_t max_depth);

}  // namespace shell
