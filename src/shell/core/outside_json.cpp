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

// Reads a text through without building anything: whether it is JSON, and whether it stays
// within the depth.
class DepthCheck final : public json::json_sax_t {
 public:
  explicit DepthCheck(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& error) override {
    error_ = error.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool open() {
    if (depth_ == max_depth_) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

}  // namespace

std::expected<json, OutsideJsonError> parse_outside_json(std::string_view text,
                                                         std::size_t max_depth) {
  const std::string readable = with_lone_surrogates_replaced(text);
  DepthCheck check(max_depth);
  if (!json::sax_parse(readable, &check)) {
    if (check.too_deep())
      return std::unexpected(
          OutsideJsonError{OutsideJsonError::Kind::TooDeep,
                           "nested deeper than " + std::to_string(max_depth) + " levels"});
    return std::unexpected(OutsideJsonError{OutsideJsonError::Kind::NotJson, check.error()});
  }
  json value = json::parse(readable, nullptr, false);
  if (value.is_discarded())
    return std::unexpected(OutsideJsonError{OutsideJsonError::Kind::NotJson, "not JSON"});
  return value;
}

}  // namespace shell
