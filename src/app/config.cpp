/*
 * Reads the app's JSON configuration into WindowConfig, YarlConfig and PlatformSpecific records,
 * and writes a WindowConfig back as JSON. A strict Reader walks the text once, handing out Tokens;
 * overloaded read_value functions turn a token into one member, and read_record sends each record
 * to read_object or read_array, driven by that record type's Layout table of keys, needs and
 * member readers. A record may be written either as an object keyed by field name or as an array
 * in the layout's order. The first error ends reading and becomes the Result's error, with its
 * line and column.
 */
#include "app/config.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <system_error>
#include <utility>

namespace app::config {

namespace {

// Deeper nesting than this (only possible inside skipped values) is refused rather than risking
// the stack on a hostile document.
constexpr int kMaxDepth = 128;

// Writes `text` as the inside of a JSON string: only the quotation mark, the backslash and
// control characters are escaped; everything else, the slash and non-ASCII included, is copied.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
}

// Encodes one code point as UTF-8, e.g. U+00E9: 0xE9 >> 6 is 3, giving lead byte 0xC3, and 0xE9 &
// 0x3F is 0x29, giving 0xA9. It is called only from escape, which refuses lone surrogates, and a
// combined pair reaches at most U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// One JSON value as the reader first meets it. Scalars are consumed whole; for an array or an
// object only the opening bracket has been seen (and not consumed), so that a field that does not
// take one can refuse it right there.
struct Token {
  enum class Kind { kNull, kTrue, kFalse, kInteger, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::size_t last = 0;      // offset of the token's last byte (the bracket for containers)
  std::string_view literal;  // numbers as written
  std::string text;          // strings, decoded

  // Names the offending value in error messages. Strings are escaped again so that a control
  // character in a bad value does not break the message's line, and numbers keep their literal as
  // written, e.g. `1.50`.
  std::string describe() const {
    switch (kind) {
      case Kind::kNull:
        return "null";
      case Kind::kTrue:
        return "boolean `true`";
      case Kind::kFalse:
        return "boolean `false`";
      case Kind::kInteger:
        return "integer `" + std::string(literal) + "`";
      case Kind::kFloat:
        return "floating point `" + std::string(literal) + "`";
      case Kind::kString: {
        std::string out = "string \"";
        append_escaped(out, text);
        return out + "\"";
      }
      case Kind::kArray:
        return "sequence";
      case Kind::kObject:
        return "map";
    }
    return "value";
  }
};

// A strict JSON reader over one document. The first error is kept and ends reading: every
// function returns false from then on and the caller unwinds.
class Reader {
 public:
  // Only a view is kept: the text must outlive the Reader and every Token literal, which points
  // into it.
  explicit Reader(std::string_view text) : text_(text) {}

  shell::Error error() const { return {message_}; }

  // Always returns false, so callers can write `return fail_at(...)`; the offset becomes a line
  // and column only here, on the error path.
  bool fail_at(std::size_t offset, std::string_view message) {
    auto [line, column] = line_column(offset);
    message_ = std::string(message) + " at line " + std::to_string(line) + " column " +
               std::to_string(column);
    return false;
  }

  // Only the four JSON white space bytes are skipped; anything else, such as a comment, stops here
  // and fails later as an unexpected character.
  void skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t pos() const { return pos_; }
  // -1 at the end of the text, so that a NUL byte in it is not mistaken for the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }

  // Reads the next value's token (after white space). See Token for containers.
  bool next(Token& token) {
    skip_ws();
    // Resets the token so nothing of the previous value survives, and starts `last` at the current
    // byte, which for a container stays on its bracket.
    token = Token{};
    token.last = pos_;
    switch (peek()) {
      case -1:
        return fail_at(pos_, "EOF while parsing a value");
      case '[':
        token.kind = Token::Kind::kArray;
        return true;
      case '{':
        token.kind = Token::Kind::kObject;
        return true;
      case '"':
        token.kind = Token::Kind::kString;
        return string(token.text, token.last);
      case 't':
        token.kind = Token::Kind::kTrue;
        return word("true", token.last);
      case 'f':
        token.kind = Token::Kind::kFalse;
        return word("false", token.last);
      case 'n':
        token.kind = Token::Kind::kNull;
        return word("null", token.last);
      default: {
        int c = peek();
        if (c == '-' || (c >= '0' && c <= '9')) return number(token);
        return fail_at(pos_, "expected value");
      }
    }
  }

  // For example `"width": "800"` reports invalid type: string "800", expected an integer from 0 to
  // 4294967295, at the closing quotation mark.
  bool invalid_type(const Token& token, std::string_view expected) {
    return fail_at(token.last,
                   "invalid type: " + token.describe() + ", expected " + std::string(expected));
  }

  // Consumes the opening bracket of a container that `next` has just reported.
  bool enter(const Token& token) {
    // Depth is counted on entry, so 128 nested containers are read and the 129th fails. Error
    // paths return without leave, which is harmless because reading stops there.
    if (++depth_ > kMaxDepth) return fail_at(token.last, "recursion limit exceeded");
    ++pos_;
    return true;
  }
  void leave() { --depth_; }

  // After an element or member: consumes the separator. Sets `closed` when `close` ended the
  // container (the bracket is consumed and its offset stored in `close_at`).
  bool separator(char close, bool& closed, std::size_t& close_at) {
    skip_ws();
    int c = peek();
    if (c == close) {
      closed = true;
      close_at = pos_++;
      return true;
    }
    if (c == ',') {
      ++pos_;
      skip_ws();
      // White space after the comma has been skipped, so "[1, ]" fails at the bracket itself.
      if (peek() == close) return fail_at(pos_, "trailing comma");
      closed = false;
      return true;
    }
    if (c == -1)
      return fail_at(pos_,
                     close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
    return fail_at(pos_, close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
  }

  // Right after an opening bracket: consumes the closing one if the container is empty.
  bool empty_container(char close, std::size_t& close_at) {
    // Neither consumes nor fails when the container is not empty: the caller goes on to read the
    // first element, which reports any error.
    skip_ws();
    if (peek() != close) return false;
    close_at = pos_++;
    return true;
  }

  // Reads `"key":` of an object member, leaving the reader at the value.
  bool member_key(std::string& key, std::size_t& key_last) {
    skip_ws();
    if (peek() == -1) return fail_at(pos_, "EOF while parsing an object");
    if (peek() != '"') return fail_at(pos_, "key must be a string");
    if (!string(key, key_last)) return false;
    skip_ws();
    if (peek() == -1) return fail_at(pos_, "EOF while parsing an object");
    if (peek() != ':') return fail_at(pos_, "expected `:`");
    ++pos_;
    return true;
  }

  // Reads and drops one well-formed value of any kind.
  bool skip_value() {
    // Nested containers recurse once per level, bounded by kMaxDepth through enter; strings and
    // numbers inside are still checked in full, so an unknown field cannot hide malformed JSON.
    Token token;
    if (!next(token)) return false;
    bool is_array = token.kind == Token::Kind::kArray;
    if (!is_array && token.kind != Token::Kind::kObject) return true;
    if (!enter(token)) return false;
    char close = is_array ? ']' : '}';
    std::size_t close_at = 0;
    if (!empty_container(close, close_at)) {
      for (bool closed = false; !closed;) {
        if (!is_array) {
          std::string key;
          std::size_t key_last = 0;
          if (!member_key(key, key_last)) return false;
        }
        if (!skip_value() || !separator(close, closed, close_at)) return false;
      }
    }
    leave();
    return true;
  }

 private:
  // Line and column (1-based, columns counted in characters) of the byte at `offset`; the end of
  // the text is the place just after its last character.
  std::pair<std::size_t, std::size_t> line_column(std::size_t offset) const {
    // Continuation bytes (10xxxxxx) are not counted, so a two-byte é advances the column by one.
    // An offset past the end is clamped to the text's size, naming the place after the last
    // character.
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      auto c = static_cast<unsigned char>(text_[i]);
      if (c == '\n') {
        ++line;
        column = 1;
      } else if ((c & 0xc0) != 0x80) {
        ++column;
      }
    }
    return {line, column};
  }

  // Compares byte by byte: "tru" at the end of the text reports EOF, "trux" reports expected value
  // at the x. `last` ends on the word's final letter.
  bool word(std::string_view expected, std::size_t& last) {
    for (char c : expected) {
      if (at_end()) return fail_at(pos_, "EOF while parsing a value");
      if (text_[pos_] != c) return fail_at(pos_, "expected value");
      ++pos_;
    }
    last = pos_ - 1;
    return true;
  }

  // At least one digit is required, so "1." and "1e" fail here.
  bool digits() {
    std::size_t start = pos_;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    if (pos_ != start) return true;
    return fail_at(pos_, at_end() ? "EOF while parsing a value" : "invalid number");
  }

  // Follows the JSON number grammar: "01" fails at the 1 after the leading zero, and "+1" never
  // gets here because next refuses the plus sign. The literal is kept as text and converted by the
  // read_value of the member's type.
  bool number(Token& token) {
    std::size_t start = pos_;
    bool is_float = false;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
      if (peek() >= '0' && peek() <= '9') return fail_at(pos_, "invalid number");
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      is_float = true;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      is_float = true;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return false;
    }
    token.kind = is_float ? Token::Kind::kFloat : Token::Kind::kInteger;
    token.literal = text_.substr(start, pos_ - start);
    token.last = pos_ - 1;
    return true;
  }

  // Four hex digits of either case, most significant first: "00E9" gives 0xE9. The result is at
  // most 0xFFFF.
  bool hex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_at(pos_, "EOF while parsing a string");
      char c = text_[pos_];
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) return fail_at(pos_, "invalid escape");
      out = out * 16 + static_cast<char32_t>(v);
      ++pos_;
    }
    return true;
  }

  // Called with the position just past the backslash.
  bool escape(std::string& out) {
    if (at_end()) return fail_at(pos_, "EOF while parsing a string");
    char c = text_[pos_++];
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        // The position minus one is the escape letter itself.
        return fail_at(pos_ - 1, "invalid escape");
    }
    char32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate may only follow a high one, inside the pair handled below.
    if (cp >= 0xdc00 && cp <= 0xdfff)
      return fail_at(pos_ - 1, "lone trailing surrogate in hex escape");
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (text_.substr(pos_, 2) != "\\u") {
        return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
      }
      pos_ += 2;
      char32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xdc00 || low > 0xdfff) {
        return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
      }
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    append_utf8(out, cp);
    return true;
  }

  // Copies one UTF-8 encoded character, refusing overlong forms, surrogates and values past
  // U+10FFFF.
  bool utf8(std::string& out) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
    // The caller has seen a byte of 0x80 or more. Lead bytes 0x80–0xC1 (stray continuations and
    // overlong two-byte leads) and 0xF5–0xFF fall to the error below.
    unsigned char lead = byte(pos_);
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      // E0 with a second byte below A0 would be an overlong form of a value under U+0800; ED with
      // A0 or more would encode a surrogate.
      if (lead == 0xe0) lo = 0xa0;
      if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      // F0 with a second byte below 90 would be an overlong form under U+10000; F4 with 90 or more
      // would lie past U+10FFFF.
      if (lead == 0xf0) lo = 0x90;
      if (lead == 0xf4) hi = 0x8f;
    } else {
      return fail_at(pos_, "invalid UTF-8");
    }
    for (std::size_t i = 1; i < length; ++i) {
      // A sequence cut short by the end of the text is reported at that end.
      if (pos_ + i >= text_.size()) return fail_at(text_.size(), "EOF while parsing a string");
      unsigned char c = byte(pos_ + i);
      if (i == 1 ? (c < lo || c > hi) : (c & 0xc0) != 0x80) {
        return fail_at(pos_ + i, "invalid UTF-8");
      }
    }
    out.append(text_.substr(pos_, length));
    pos_ += length;
    return true;
  }

  // Entered with the position on the opening quotation mark; on success `last` is the closing one
  // and the position is past it.
  bool string(std::string& out, std::size_t& last) {
    ++pos_;  // opening quotation mark
    while (true) {
      if (at_end()) return fail_at(pos_, "EOF while parsing a string");
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        last = pos_++;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!escape(out)) return false;
      } else if (c < 0x20) {
        // Raw control bytes must be escaped in JSON, so a literal tab or line break inside a
        // string is refused.
        return fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
      } else if (!utf8(out)) {
        return false;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Containers currently open: enter adds one, leave takes one off.
  int depth_ = 0;
  std::string message_;
};

// ---- values ----

bool read_value(Reader& r, std::string& out) {
  Token t;
  if (!r.next(t)) return false;
  // Each read_value overload reads exactly one value; read_member picks the overload from the
  // member's type.
  if (t.kind != Token::Kind::kString) return r.invalid_type(t, "a string");
  out = std::move(t.text);
  return true;
}

bool read_value(Reader& r, std::optional<std::string>& out) {
  Token t;
  if (!r.next(t)) return false;
  // A null clears the value, so it reads back as absent.
  if (t.kind == Token::Kind::kNull) {
    out.reset();
    return true;
  }
  if (t.kind != Token::Kind::kString) return r.invalid_type(t, "a string or null");
  out = std::move(t.text);
  return true;
}

bool read_value(Reader& r, bool& out) {
  Token t;
  if (!r.next(t)) return false;
  // Only true and false are accepted: 0, 1 or "true" are type errors.
  if (t.kind != Token::Kind::kTrue && t.kind != Token::Kind::kFalse) {
    return r.invalid_type(t, "a boolean");
  }
  out = t.kind == Token::Kind::kTrue;
  return true;
}

// Whether a number literal that converted out of range is tiny (it then reads as zero) rather
// than huge: the decimal exponent of its first significant digit is below zero.
bool underflows(std::string_view literal) {
  // Reads the exponent after e or E, if any, with its sign.
  std::size_t e = literal.find_first_of("eE");
  std::string_view mantissa = literal.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view part = literal.substr(e + 1);
    bool negative = part.starts_with('-');
    if (negative || part.starts_with('+')) part.remove_prefix(1);
    // Clamping at 1e9 keeps a literal with very many exponent digits from overflowing long long
    // while still reading as huge or tiny.
    for (char c : part) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  std::size_t first = mantissa.find_first_of("123456789");
  // A mantissa with no nonzero digit, e.g. "0.0e-999", is zero and so counts as tiny.
  if (first == std::string_view::npos) return true;
  std::size_t point = mantissa.find('.');
  std::size_t int_end = point == std::string_view::npos ? mantissa.size() : point;
  // The decimal exponent of the first significant digit. "12e400": first 0, integer part ends at
  // 2, magnitude 1, plus 400 is huge and fails. "0.0001e-400": first at 5, point at 1, magnitude
  // -4, plus -400 is tiny and reads as zero. A leading minus shifts first and int_end alike.
  auto magnitude = first < int_end ? static_cast<long long>(int_end - first - 1)
                                   : -static_cast<long long>(first - point);
  return magnitude + exponent < 0;
}

bool read_value(Reader& r, double& out) {
  Token t;
  if (!r.next(t)) return false;
  if (t.kind != Token::Kind::kInteger && t.kind != Token::Kind::kFloat) {
    return r.invalid_type(t, "a number");
  }
  const char* begin = t.literal.data();
  const char* end = begin + t.literal.size();
  double value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc::result_out_of_range) {
    if (!underflows(t.literal)) return r.fail_at(t.last, "number out of range");
    // The sign survives, so "-1e-999" reads as negative zero.
    value = t.literal.starts_with('-') ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != end) {
    // Any other failure, or a tail the conversion did not consume, is reported as an invalid
    // number.
    return r.fail_at(t.last, "invalid number");
  }
  out = value;
  return true;
}

bool read_value(Reader& r, std::uint32_t& out) {
  static constexpr std::string_view kExpected = "an integer from 0 to 4294967295";
  Token t;
  if (!r.next(t)) return false;
  // Floats are refused by kind, so "1.0" and "1e3" are type errors even where they are whole
  // numbers.
  if (t.kind != Token::Kind::kInteger) return r.invalid_type(t, kExpected);
  std::string_view digits = t.literal;
  bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Stopping once the value passes the 32-bit maximum keeps the 64-bit sum from overflowing on a
    // long literal; one digit more is enough to know it is too big.
    if (value > std::numeric_limits<std::uint32_t>::max()) break;
  }
  // "-0" is accepted as 0, "-1" is refused; "4294967296" is refused as too large.
  if ((negative && value != 0) || value > std::numeric_limits<std::uint32_t>::max()) {
    return r.fail_at(t.last,
                     "invalid value: " + t.describe() + ", expected " + std::string(kExpected));
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

template <class T>
bool read_value(Reader& r, std::vector<T>& out) {
  Token t;
  if (!r.next(t)) return false;
  if (t.kind != Token::Kind::kArray) return r.invalid_type(t, "a sequence");
  if (!r.enter(t)) return false;
  std::size_t close_at = 0;
  if (!r.empty_container(']', close_at)) {
    for (bool closed = false; !closed;) {
      // Each element starts value-initialized, is read whole, and is then appended to `out`.
      T element{};
      if (!read_value(r, element)) return false;
      out.push_back(std::move(element));
      if (!r.separator(']', closed, close_at)) return false;
    }
  }
  r.leave();
  return true;
}

// ---- records ----

enum class Need {
  kRequired,  // by key and by position
  kDefault,   // neither: a missing key or position takes the member's initial value
  kPosition,  // only by position (an optional value: its key may be left out, its element not)
};

template <class R>
struct Field {
  std::string_view key;
  Need need;
  bool (*read)(Reader&, R&);
};

template <auto Member, class R>
bool read_member(Reader& r, R& record) {
  return read_value(r, record.*Member);
}

// The key, position and reader of every field of a record, in declaration order.
template <class R>
struct Layout;

// Declared here so these readers can be named before read_record, which both forward to, is
// defined.
bool read_value(Reader& r, WindowConfig& out);
template <class T>
bool read_value(Reader& r, PlatformSpecific<T>& out);

template <class R, std::size_t N>
bool read_object(Reader& r, const Token& open, R& out, const std::array<Field<R>, N>& fields) {
  if (!r.enter(open)) return false;
  std::array<bool, N> seen{};
  std::size_t close_at = 0;
  if (!r.empty_container('}', close_at)) {
    for (bool closed = false; !closed;) {
      std::string key;
      std::size_t key_last = 0;
      if (!r.member_key(key, key_last)) return false;
      std::size_t i = 0;
      while (i < N && fields[i].key != key) ++i;
      if (i == N) {
        // An unknown key is not an error: its value is checked and dropped.
        if (!r.skip_value()) return false;
      } else {
        // A known key given twice fails at its second occurrence, instead of letting the later
        // value win.
        if (seen[i]) return r.fail_at(key_last, "duplicate field `" + key + "`");
        seen[i] = true;
        if (!fields[i].read(r, out)) return false;
      }
      if (!r.separator('}', closed, close_at)) return false;
    }
  }
  r.leave();
  // Only kRequired fields must appear; the error points at the closing brace, e.g. a
  // PlatformSpecific without "windows" reports missing field `windows`.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && fields[i].need == Need::kRequired) {
      return r.fail_at(close_at, "missing field `" + std::string(fields[i].key) + "`");
    }
  }
  return true;
}

template <class R, std::size_t N>
bool read_array(Reader& r, const Token& open, R& out, const std::array<Field<R>, N>& fields,
                std::string_view name) {
  if (!r.enter(open)) return false;
  std::size_t close_at = 0;
  bool closed = r.empty_container(']', close_at);
  for (std::size_t i = 0; i < N; ++i) {
    if (closed) {
      if (fields[i].need == Need::kDefault) continue;
      return r.fail_at(close_at, "invalid length " + std::to_string(i) + ", expected " +
                                     std::string(name) + " with " + std::to_string(N) +
                                     " elements");
    }
    if (!fields[i].read(r, out)) return false;
    if (!r.separator(']', closed, close_at)) return false;
    // A separator after the last field that did not close the array means extra elements, reported
    // where the next one starts.
    if (!closed && i + 1 == N) {
      return r.fail_at(r.pos(), "invalid length: more than " + std::to_string(N) +
                                    " elements, expected " + std::string(name) + " with " +
                                    std::to_string(N) + " elements");
    }
  }
  r.leave();
  return true;
}

template <class T>
struct Layout<PlatformSpecific<T>> {
  using P = PlatformSpecific<T>;
  static constexpr std::string_view kName = "struct PlatformSpecific";
  // All three platforms are required in both forms, so an object form must name every one.
  static constexpr std::array<Field<P>, 3> kFields{{
      {"macos", Need::kRequired, &read_member<&P::macos, P>},
      {"linux", Need::kRequired, &read_member<&P::linux, P>},
      {"windows", Need::kRequired, &read_member<&P::windows, P>},
  }};
};

template <>
struct Layout<WindowConfig> {
  using W = WindowConfig;
  static constexpr std::string_view kName = "struct WindowConfig";
  // The order of this table is the array form's element order: moving an entry changes what each
  // position of an existing array means.
  static constexpr std::array<Field<W>, 30> kFields{{
      {"url", Need::kRequired, &read_member<&W::url, W>},
      {"hide_title_bar", Need::kRequired, &read_member<&W::hide_title_bar, W>},
      {"transparent_title_bar", Need::kDefault, &read_member<&W::transparent_title_bar, W>},
      {"hide_window_decorations", Need::kDefault, &read_member<&W::hide_window_decorations, W>},
      {"fullscreen", Need::kRequired, &read_member<&W::fullscreen, W>},
      {"maximize", Need::kRequired, &read_member<&W::maximize, W>},
      {"width", Need::kRequired, &read_member<&W::width, W>},
      {"height", Need::kRequired, &read_member<&W::height, W>},
      {"resizable", Need::kRequired, &read_member<&W::resizable, W>},
      {"url_type", Need::kRequired, &read_member<&W::url_type, W>},
      {"always_on_top", Need::kRequired, &read_member<&W::always_on_top, W>},
      {"dark_mode", Need::kRequired, &read_member<&W::dark_mode, W>},
      {"disabled_web_shortcuts", Need::kRequired, &read_member<&W::disabled_web_shortcuts, W>},
      {"activation_shortcut", Need::kRequired, &read_member<&W::activation_shortcut, W>},
      {"hide_on_close", Need::kRequired, &read_member<&W::hide_on_close, W>},
      {"incognito", Need::kRequired, &read_member<&W::incognito, W>},
      {"restore_last_url", Need::kDefault, &read_member<&W::restore_last_url, W>},
      {"password_autosave", Need::kDefault, &read_member<&W::password_autosave, W>},
      {"title", Need::kPosition, &read_member<&W::title, W>},
      {"enable_wasm", Need::kRequired, &read_member<&W::enable_wasm, W>},
      {"enable_drag_drop", Need::kRequired, &read_member<&W::enable_drag_drop, W>},
      {"new_window", Need::kDefault, &read_member<&W::new_window, W>},
      {"start_to_tray", Need::kRequired, &read_member<&W::start_to_tray, W>},
      {"force_internal_navigation", Need::kDefault, &read_member<&W::force_internal_navigation, W>},
      {"internal_url_regex", Need::kDefault, &read_member<&W::internal_url_regex, W>},
      {"enable_find", Need::kDefault, &read_member<&W::enable_find, W>},
      {"zoom", Need::kDefault, &read_member<&W::zoom, W>},
      {"min_width", Need::kDefault, &read_member<&W::min_width, W>},
      {"min_height", Need::kDefault, &read_member<&W::min_height, W>},
      {"ignore_certificate_errors", Need::kDefault, &read_member<&W::ignore_certificate_errors, W>},
  }};
};

template <>
struct Layout<YarlConfig> {
  using Y = YarlConfig;
  static constexpr std::string_view kName = "struct YarlConfig";
  // The five required fields come first, so an array of five elements is complete and the four
  // kDefault fields keep their initial values.
  static constexpr std::array<Field<Y>, 9> kFields{{
      {"windows", Need::kRequired, &read_member<&Y::windows, Y>},
      {"user_agent", Need::kRequired, &read_member<&Y::user_agent, Y>},
      {"system_tray", Need::kRequired, &read_member<&Y::system_tray, Y>},
      {"system_tray_path", Need::kRequired, &read_member<&Y::system_tray_path, Y>},
      {"proxy_url", Need::kRequired, &read_member<&Y::proxy_url, Y>},
      {"download_dir", Need::kDefault, &read_member<&Y::download_dir, Y>},
      {"basic_auth", Need::kDefault, &read_member<&Y::basic_auth, Y>},
      {"multi_instance", Need::kDefault, &read_member<&Y::multi_instance, Y>},
      {"multi_window", Need::kDefault, &read_member<&Y::multi_window, Y>},
  }};
};

template <class R>
bool read_record(Reader& r, R& out) {
  Token t;
  if (!r.next(t)) return false;
  if (t.kind == Token::Kind::kObject) return read_object(r, t, out, Layout<R>::kFields);
  if (t.kind == Token::Kind::kArray) {
    return read_array(r, t, out, Layout<R>::kFields, Layout<R>::kName);
  }
  return r.invalid_type(t, Layout<R>::kName);
}

bool read_value(Reader& r, WindowConfig& out) { return read_record(r, out); }

template <class T>
bool read_value(Reader& r, PlatformSpecific<T>& out) {
  return read_record(r, out);
}

// Reads a whole document holding one record and nothing but white space around it.
template <class R>
shell::Result<R> read_document(std::string_view json) {
  Reader r(json);
  // Starts from value-initialized members, so any field a document leaves out keeps its initial
  // value.
  R out{};
  if (!read_record(r, out)) return std::unexpected(r.error());
  r.skip_ws();
  if (!r.at_end()) {
    // Only white space may follow the record: a second value or stray text fails here.
    r.fail_at(r.pos(), "trailing characters");
    return std::unexpected(r.error());
  }
  return out;
}

// ---- writer ----

void append_key(std::string& out, std::string_view key) {
  // The first key opens the object, which requires `out` to be empty when writing begins.
  out += out.empty() ? "{\"" : ",\"";
  out += key;
  out += "\":";
}

void append_value(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_value(std::string& out, const std::string& value) {
  out += '"';
  append_escaped(out, value);
  out += '"';
}

void append_value(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_value(out, *value);
  } else {
    out += "null";
  }
}

void append_value(std::string& out, std::uint32_t value) { out += std::to_string(value); }

// Shortest text that reads back to the same double, marked as a float by ".0" when it would
// otherwise look like an integer.
void append_value(std::string& out, double value) {
  // NaN and the infinities have no JSON number form and are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 32> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string_view text(buffer.data(), ec == std::errc() ? end - buffer.data() : 0);
  out += text;
  // to_chars gives the shortest text that reads back exactly; whole values get ".0" so they stay
  // floats, e.g. 2.0 gives "2", written "2.0", while 1e20 gives "1e+20" and stays as it is.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

// Each deserialize parses one whole document through read_document with that record's layout.
template <class T>
shell::Result<PlatformSpecific<T>> PlatformSpecific<T>::deserialize(std::string_view json) {
  return read_document<PlatformSpecific<T>>(json);
}

// Explicit instantiations, so that PlatformSpecific of string and of bool is compiled in this
// file.
template struct PlatformSpecific<std::string>;
template struct PlatformSpecific<bool>;

shell::Result<WindowConfig> WindowConfig::deserialize(std::string_view json) {
  return read_document<WindowConfig>(json);
}

shell::Result<YarlConfig> YarlConfig::deserialize(std::string_view json) {
  return read_document<YarlConfig>(json);
}

// Writes the same thirty keys as the WindowConfig layout, in the same order, always in object
// form; kDefault fields are written too.
std::string WindowConfig::serialize() const {
  std::string out;
  out.reserve(1024);
  // A generic lambda: the value's type picks the append_value overload, just as the member's type
  // picks read_value when reading.
  auto put = [&out](std::string_view key, const auto& value) {
    append_key(out, key);
    append_value(out, value);
  };
  put("url", url);
  put("hide_title_bar", hide_title_bar);
  put("transparent_title_bar", transparent_title_bar);
  put("hide_window_decorations", hide_window_decorations);
  put("fullscreen", fullscreen);
  put("maximize", maximize);
  put("width", width);
  put("height", height);
  put("resizable", resizable);
  put("url_type", url_type);
  put("always_on_top", always_on_top);
  put("dark_mode", dark_mode);
  put("disabled_web_shortcuts", disabled_web_shortcuts);
  put("activation_shortcut", activation_shortcut);
  put("hide_on_close", hide_on_close);
  put("incognito", incognito);
  put("restore_last_url", restore_last_url);
  put("password_autosave", password_autosave);
  put("title", title);
  put("enable_wasm", enable_wasm);
  put("enable_drag_drop", enable_drag_drop);
  put("new_window", new_window);
  put("start_to_tray", start_to_tray);
  put("force_internal_navigation", force_internal_navigation);
  put("internal_url_regex", internal_url_regex);
  put("enable_find", enable_find);
  put("zoom", zoom);
  put("min_width", min_width);
  put("min_height", min_height);
  put("ignore_certificate_errors", ignore_certificate_errors);
  out += '}';
  return out;
}

}  // namespace app::config

namespace app::window {

// The last URL is restored only when the option is set, the window's url_type is "web", and the
// window is not incognito.
bool should_restore_last_url(const config::WindowConfig& config) {
  return config.restore_last_url && config.url_type == "web" && !config.incognito;
}

}  // namespace app::window
