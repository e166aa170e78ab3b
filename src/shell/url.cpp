/*
 * Turns a URL string, optionally resolved against a base Url, into a Url record, and writes
 * records back out as text. basic_parse cleans the input and then walks it one character at a time
 * through a state machine. It collects pieces in a scratch buffer and in a Record whose segment
 * list becomes the path only at the end. Host text goes through parse_host, which picks the
 * bracketed IPv6, opaque, IDNA domain or IPv4 form. The percent-encoding helpers decide, per
 * component, which bytes become %XX, and only the functions after the anonymous namespace are
 * visible outside this file.
 */
#include "shell/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>

namespace shell {

namespace {

// Sentinel for reading past the end; it lies outside 0..255, so it never equals a byte read
// through unsigned char.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Assumes c already passed is_hex; for 'B' it lowercases to 'b' and yields 'b' - 'a' + 10 = 11.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return to_lower(static_cast<char>(c)) - 'a' + 10;
}

// ---- percent-encoding ------------------------------------------------------------------------

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Control and non-ASCII bytes are encoded in every set; SpecialQuery and Path build on Query, and
// Userinfo builds on Path.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      // The range '[' to ']' covers '[', '\\' and ']'.
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

// Writes c raw when it is outside the set, otherwise as '%' and two uppercase hex digits, so 0xE9
// becomes "%E9". It works byte by byte, so a multi-byte UTF-8 character yields one triple per
// byte.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  for (unsigned char c : text) append_encoded(out, c, set);
  return out;
}

// Malformed escapes pass through unchanged: "%4" and "%zz" stay as typed, while "%41" becomes "A".
// The bounds test requires both hex digits to lie inside the text before they are read.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// ---- hosts -----------------------------------------------------------------------------------

bool is_forbidden_host(unsigned char c) {
  // Bytes that may never appear in a host; for non-special schemes this is the whole check, while
  // special hosts also pass is_forbidden_domain after IDNA.
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) {
  // Adds the rest of the C0 range, '%' and DEL; '%' can be refused here because special hosts are
  // percent-decoded before IDNA runs.
  return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// Reads up to eight 16-bit pieces, remembers in compress where "::" appeared, then moves the
// pieces after that point to the end of the array. The result is written in lowercase bracketed
// form with the longest zero run shortened, so "0:0::1" and "::1" serialize alike.
Result<std::string> ipv6_serialized(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  const auto invalid = [] { return fail("invalid IPv6 address"); };
  // A leading colon is only valid as "::"; compress and piece both become 1, so piece 0 stays
  // zero.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return invalid();
    if (at(p) == ':') {
      // A second "::" is rejected because the length of each zero run could not be told apart.
      if (compress) return invalid();
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // At most four hex digits form a piece; a fifth digit then fails the ':' or end check below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A dot means this group began a dotted IPv4 tail, so the pointer rewinds over the hex digits
    // just read and they are reparsed as decimal.
    if (at(p) == '.') {
      if (length == 0) return invalid();
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two pieces, so it may start no later than piece 6.
      if (piece > 6) return invalid();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return invalid();
        }
        if (!is_digit(at(p))) return invalid();
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          // A leading zero followed by more digits is rejected, so "01" fails while "0" is
          // accepted.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return invalid();
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return invalid();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    }
    // A trailing single colon, as in "1:", is rejected because nothing follows it.
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return invalid();
    } else if (at(p) != kEof) {
      return invalid();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Trace for "1::2": the loop leaves 1 at index 0, 2 at index 2, compress 2 and piece 3, so one
    // swap moves the 2 to index 7, giving 1:0:0:0:0:0:0:2.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" the text must supply exactly eight pieces.
    return invalid();
  }

  // The first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_length = 1;
  // best_length starts at 1, so a lone zero piece prints as "0" and is not compressed; ties keep
  // the earlier run because only a strictly longer run replaces it.
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  // For 1:0:0:0:0:0:0:2 best_start is 1: piece 0 writes "1:", piece 1 adds ":" and sets ignore0 so
  // pieces 2 to 6 are skipped, and piece 7 writes "2", giving "[1::2]". At index 0 the marker is
  // "::" because no earlier piece supplied the first colon.
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    // Builds the digits from the low end, with no leading zeros; a zero piece leaves hex empty and
    // prints "0".
    for (std::uint16_t v = address[i]; v != 0; v = static_cast<std::uint16_t>(v >> 4))
      hex.insert(hex.begin(), kHex[v & 0xf]);
    out += hex.empty() ? "0" : hex;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // "0x" alone parses as 0, "08" fails because 8 is not an octal digit, and "0" alone stays
  // decimal because the octal prefix needs two characters.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c))
      digit = hex_value(c);
    else if (is_digit(c) && c - '0' < radix)
      digit = c - '0';
    else
      return std::nullopt;
    // Anything past 2^32 is out of range; keep the value from overflowing.
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + digit, 1ULL << 40);
  }
  return value;
}

// Always returns at least one part: "a..b" gives "a", "" and "b", and a trailing dot gives a final
// empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Decides whether a host must be read as IPv4. A final empty label from a trailing dot is ignored,
// and the last label then counts if it is all digits or parses under ipv4_number. "foo.09" returns
// true and then fails in ipv4_serialized, while "example.com." returns false.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_digit(c); })) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> ipv4_serialized(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  const auto invalid = [] { return fail("invalid IPv4 address"); };
  if (parts.size() > 4) return invalid();
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return invalid();
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return invalid();
  // With n parts the last number covers 5 - n bytes, so a single part may be any value below 2^32.
  if (numbers.back() >= (1ULL << (8 * (5 - numbers.size())))) return invalid();
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift) out += '.';
  }
  return out;
}

// Domain to ASCII with the URL Standard's settings: non-transitional, bidi and joiner checks,
// no hyphen, STD3 or DNS-length checks.
Result<std::string> domain_to_ascii(const std::string& domain) {
  // Pure ASCII names without an "xn--" label skip ICU and are only lowercased; any other name goes
  // through ICU's UTS #46 conversion.
  const bool ascii = std::ranges::all_of(domain, [](unsigned char c) { return c < 0x80; });
  const bool has_ace = std::ranges::any_of(split_dots(domain), [](std::string_view label) {
    return label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
  });
  if (ascii && !has_ace) {
    std::string out = domain;
    std::ranges::transform(out, out.begin(), to_lower);
    if (out.empty()) return fail("empty host");
    return out;
  }
  // Built once and never closed: ICU's UTS #46 object is immutable and safe to share between
  // threads, and download threads may still be reading an address while the process exits.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  if (!idna) return fail("IDNA is unavailable");
  // These error bits are tolerated, so empty labels, overlong names and hyphen positions do not
  // reject a host; any other bit in info.errors does.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Starts with a buffer sized for the usual case. On overflow ICU reports the length it needs,
  // the buffer is resized to that plus one, and the second round retries; a second overflow leaves
  // the loop and fails.
  std::string out(std::max<std::size_t>(domain.size() * 4 + 64, 256), '\0');
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0)
      return fail("invalid international domain name");
    out.resize(static_cast<std::size_t>(length));
    if (out.empty()) return fail("empty host");
    return out;
  }
  return fail("invalid international domain name");
}

// Rejects truncated sequences, bad continuation bytes, overlong forms, surrogates and values above
// U+10FFFF. For example, "\xC0\x80" decodes to 0 with one continuation byte and fails the overlong
// test.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs n continuation bytes after i, so its last index, i + n, must lie inside
    // the text.
    if (i + n >= text.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  // Bracketed text is always IPv6, for special and non-special schemes alike; the brackets are
  // stripped here and written back by ipv6_serialized.
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return fail("invalid IPv6 address");
    return ipv6_serialized(input.substr(1, input.size() - 2));
  }
  // Non-special hosts are opaque: forbidden bytes are refused and controls or non-ASCII bytes are
  // percent-encoded, with no decoding, lowercasing or IPv4 reading.
  if (!special) {
    for (unsigned char c : input)
      if (is_forbidden_host(c)) return fail("invalid host character");
    return encoded(input, EncodeSet::C0);
  }
  // Special hosts are percent-decoded first, so "%41" and "A" lead to the same host, and the
  // decoded bytes must be valid UTF-8 before IDNA sees them.
  const std::string domain = percent_decode(input);
  if (!is_utf8(domain)) return fail("invalid host encoding");
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (unsigned char c : *ascii)
    if (is_forbidden_domain(c)) return fail("invalid host character");
  if (ends_in_a_number(*ascii)) return ipv4_serialized(*ascii);
  return ascii;
}

// ---- the parser ------------------------------------------------------------------------------

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The URL record while it is built: the path as its segments.
struct Record {
  // url collects the scheme, authority, query and fragment directly. segments holds a hierarchical
  // path until basic_parse joins it, while opaque paths go straight into url.path.
  Url url;
  std::vector<std::string> segments;
};

// Splits a hierarchical path so a relative reference can edit its base: "/a/b" gives "a" and "b",
// "/" gives one empty segment, and an empty or opaque path gives none.
std::vector<std::string> segments_of(const Url& url) {
  std::vector<std::string> out;
  if (url.opaque_path || url.path.empty()) return out;
  std::string_view rest = std::string_view(url.path).substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

// The normalized form accepts only "X:", while the raw form also accepts "X|"; both need exactly
// two characters.
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// True when the text opens with a drive letter that ends there or is followed by a path, query or
// fragment delimiter, so "C:/x" qualifies and "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// A file URL whose only segment is a drive letter such as "C:" keeps it, so ".." cannot climb
// above the drive.
void shorten_path(Record& record) {
  auto& segments = record.segments;
  if (record.url.scheme == "file" && segments.size() == 1 &&
      is_windows_drive_letter(segments[0], true))
    return;
  if (!segments.empty()) segments.pop_back();
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Compares case-insensitively, so "%2E%2e" counts as "..", and each dot may be escaped on its own.
bool is_double_dot(std::string_view s) {
  std::string lower(s);
  std::ranges::transform(lower, lower.begin(), to_lower);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string cleaned(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string out;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// Each turn reads one character, or kEof once past the end, and the current state consumes it,
// changes state, or moves p back so the next state sees the same character again. p is signed
// because setting it to -1 restarts from the first character.
Result<Url> basic_parse(std::string_view raw, const Url* base) {
  const std::string input = cleaned(raw);
  Record record;
  Url& url = record.url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  // True when the characters after position p begin with prefix; the bound keeps substr inside the
  // string.
  const auto remaining_starts_with = [&](std::ptrdiff_t p, std::string_view prefix) {
    return p + 1 <= size &&
           std::string_view(input).substr(static_cast<std::size_t>(p + 1)).starts_with(prefix);
  };
  // Clamps p to the end, so a view taken at kEof is empty and stays in range.
  const auto rest_from = [&](std::ptrdiff_t p) {
    return std::string_view(input).substr(static_cast<std::size_t>(std::min(p, size)));
  };
  const auto special = [&] { return is_special_scheme(url.scheme); };
  const auto base_opaque = [&] { return base && base->opaque_path; };
  // Copies only the base's authority; the calling state decides the path, query and fragment.
  const auto take_base_authority = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.has_authority = base->has_authority;
    url.port = base->port;
  };
  // "?" starts the query, "#" the fragment; answers whether `c` was one of them.
  const auto query_or_fragment = [&](int c) {
    if (c == '?') {
      url.query = "";
      state = State::Query;
    } else if (c == '#') {
      url.fragment = "";
      state = State::Fragment;
    } else {
      return false;
    }
    return true;
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : kEof;
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, "/")) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          // The text is not a scheme after all; the buffer is dropped and p is set to -1, so the
          // loop rereads the whole input as a schemeless reference.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        // With no base, or with an opaque base, only a lone fragment resolves: "#x" against
        // "mailto:a" keeps the base's path and query and sets a new fragment.
        if (!base || (base_opaque() && c != '#')) return fail("relative URL without a base");
        if (base_opaque() && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // "//" after a matching special scheme starts a new authority; anything else is relative
        // to the base.
        if (c == '/' && remaining_starts_with(p, "/")) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          take_base_authority();
          record.segments = segments_of(*base);
          url.query = base->query;
          // An empty reference keeps the base's path and query, '#' keeps both and starts a
          // fragment, and '?' keeps the path and starts a new query. Any other character drops the
          // query and the base's last segment, so "c" against "/a/b" gives "/a/c".
          if (!query_or_fragment(c) && c != kEof) {
            url.query.reset();
            shorten_path(record);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        // For special schemes '\\' counts as '/', so two slashes of either kind start a new
        // authority; a single slash keeps the base's authority and reads an absolute path.
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          take_base_authority();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Skips the second slash when "//" follows the scheme; otherwise the character is reread,
        // so "http:example.com" still reaches Authority.
        if (c == '/' && remaining_starts_with(p, "/"))
          ++p;
        else
          --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        // Each '@' turns the buffered text into userinfo, and the first ':' across all of it
        // splits username from password. For "a@b@c" the second '@' prefixes "%40" to "b", so the
        // username becomes "a%40b" and the host "c".
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b,
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("credentials without a host");
          // Rewinds p over the buffered text so Host rereads it from the start: with "user@host/"
          // the buffer is "host", and p moves back five places to land just before 'h'.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // A ':' inside brackets belongs to an IPv6 address, not to a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          url.has_authority = true;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          url.has_authority = true;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return fail("invalid port number");
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail("invalid port number");
        }
        break;

      case State::File:
        // File URLs always carry an authority, possibly with an empty host, so they serialize with
        // "//".
        url.scheme = "file";
        url.host.clear();
        url.has_authority = true;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          record.segments = segments_of(*base);
          url.query = base->query;
          if (!query_or_fragment(c) && c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(rest_from(p)))
              shorten_path(record);
            else
              record.segments.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            const auto base_segments = segments_of(*base);
            if (!starts_with_windows_drive_letter(rest_from(p)) && !base_segments.empty() &&
                is_windows_drive_letter(base_segments[0], true))
              record.segments.push_back(base_segments[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer, false)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host.clear();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::unexpected(host.error());
            // "localhost" is stored as the empty host.
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        // Special URLs drop one leading slash or backslash here because Path treats each delimiter
        // as the end of a segment; without a slash the character is reread as the start of the
        // first segment.
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!query_or_fragment(c) && c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(record);
            if (!slash) record.segments.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            record.segments.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file URL is normalized, from "C|" to "C:".
            if (url.scheme == "file" && record.segments.empty() &&
                is_windows_drive_letter(buffer, false))
              buffer[1] = ':';
            record.segments.push_back(buffer);
          }
          buffer.clear();
          // Moves on to the query or fragment when the delimiter was '?' or '#'; after a slash or
          // at the end it does nothing.
          query_or_fragment(c);
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == ' ' && (remaining_starts_with(p, "?") || remaining_starts_with(p, "#"))) {
          // A space that would end the path once the query or fragment is gone stays visible.
          url.path += "%20";
        } else if (!query_or_fragment(c) && c != kEof) {
          append_encoded(url.path, static_cast<unsigned char>(c), EncodeSet::C0);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          *url.query += encoded(buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        if (c != kEof)
          append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // Done once a step leaves the pointer on the end; a step that moved it back goes on.
    if (p >= size) break;
  }

  // Opaque paths were written straight into url.path, while other paths are rebuilt by joining the
  // segments, each with a leading '/'.
  if (!url.opaque_path) {
    url.path.clear();
    for (const auto& segment : record.segments) url.path += "/" + segment;
  }
  return std::move(record.url);
}

}  // namespace

// Unlisted schemes get nullopt, so Port stores every explicit port for them.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// These schemes get IDNA host parsing, '\\' treated as a slash, and the empty-host ban in
// basic_parse.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

Result<Url> parse_url(std::string_view input) { return basic_parse(input, nullptr); }

Result<Url> parse_url(std::string_view input, const Url& base) { return basic_parse(input, &base); }

// Userinfo appears only when a username or password is set, and the ':' only when a password is; a
// parsed URL never stores its scheme's default port.
std::string Url::serialize_without_fragment() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without this a path of "//x" would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::serialize() const {
  std::string out = serialize_without_fragment();
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse_url(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (!has_authority || host.empty() || scheme == "file") return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

}  // namespace shell
