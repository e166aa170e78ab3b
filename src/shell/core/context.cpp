/*
 * Parses semantic version strings and the shell configuration JSON, checking each value's type and
 * returning the first problem as an error rather than a partial result. SemVer::parse cuts off
 * build metadata, then the pre-release part, then reads the three numeric fields.
 * ShellConfig::parse keeps the whole parsed document and copies selected fields out of it. The
 * helpers below turn absent keys into empty results and wrong types into errors.
 */
#include "shell/core/context.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace shell {

namespace {

using nlohmann::json;

// The cast to unsigned char is needed because std::isalnum is undefined for negative values other
// than EOF.
bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// Empty text is not numeric, so an empty version field fails as not a number.
bool is_numeric(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers of a pre-release or build part: none empty, only [0-9A-Za-z-];
// numeric pre-release identifiers without leading zeros.
Result<void> check_identifiers(std::string_view part, std::string_view what, bool numeric_strict,
                               std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = part.find('.', start);
    // When no dot remains, the length is npos and takes the rest of the part. For "rc.01" the loop
    // accepts "rc", then rejects "01" as a leading zero when numeric_strict is set; "rc..1" fails
    // on the empty middle identifier.
    const std::string_view id =
        part.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty() || !std::ranges::all_of(id, is_identifier_char))
      return fail("invalid " + std::string(what) + " in version \"" + std::string(text) + "\"");
    if (numeric_strict && is_numeric(id) && id.size() > 1 && id[0] == '0')
      return fail("leading zero in the " + std::string(what) + " of version \"" +
                  std::string(text) + "\"");
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// An absent key gives an empty optional. `path` is the dotted name used only in error messages, so
// a nested caller can pass "build.frontendDist" while looking up "frontendDist".
Result<std::optional<std::string>> optional_string(const json& parent, const char* key,
                                                   std::string_view path) {
  if (!parent.contains(key)) return std::nullopt;
  const json& value = parent.at(key);
  if (!value.is_string()) return fail("\"" + std::string(path) + "\" must be a string");
  return value.get<std::string>();
}

// The object at `key` of `parent`, or null when absent; anything else is an error.
Result<const json*> optional_object(const json& parent, const char* key, std::string_view path) {
  if (!parent.contains(key)) return nullptr;
  const json& value = parent.at(key);
  if (!value.is_object()) return fail("\"" + std::string(path) + "\" must be an object");
  return &value;
}

}  // namespace

// For "1.2.3-rc.1+build.5", build "build.5" is cut first, so a dash inside build metadata is never
// read as the start of a pre-release. Then pre "rc.1" is cut, leaving "1.2.3" for 1, 2 and 3.
// Build identifiers may have leading zeros; numeric pre-release identifiers may not.
Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (auto r = check_identifiers(v.build, "build metadata", false, text); !r)
      return std::unexpected(r.error());
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (auto r = check_identifiers(v.pre, "pre-release", true, text); !r)
      return std::unexpected(r.error());
    rest = rest.substr(0, dash);
  }

  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos))
      return fail("version \"" + std::string(text) + "\" must be MAJOR.MINOR.PATCH");
    const std::string_view number = rest.substr(0, dot);
    if (!is_numeric(number))
      return fail("version \"" + std::string(text) + "\" has a part that is not a number");
    // A lone "0" is accepted; "01" is not.
    if (number.size() > 1 && number[0] == '0')
      return fail("leading zero in version \"" + std::string(text) + "\"");
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *fields[i]);
    // from_chars reports result_out_of_range for values beyond uint64_t, such as any 21-digit
    // field.
    if (ec != std::errc{}) return fail("version \"" + std::string(text) + "\" is out of range");
    rest = last ? std::string_view{} : rest.substr(dot + 1);
  }
  return v;
}

Result<ShellConfig> ShellConfig::parse(std::string_view text) {
  ShellConfig config;
  try {
    // The parsed document is kept whole in config.document; the fields below are copies of parts
    // of it.
    config.document = json::parse(text);
  } catch (const json::parse_error& e) {
    return fail(std::string("shell configuration does not read: ") + e.what());
  }
  const json& doc = config.document;
  if (!doc.is_object()) return fail("shell configuration must be a JSON object");

  auto product_name = optional_string(doc, "productName", "productName");
  if (!product_name) return std::unexpected(product_name.error());
  config.product_name = std::move(*product_name);

  auto identifier = optional_string(doc, "identifier", "identifier");
  if (!identifier) return std::unexpected(identifier.error());
  // A missing identifier and an empty one both fail, unlike the other top-level strings, which may
  // be absent.
  if (!*identifier || (*identifier)->empty())
    return fail("shell configuration needs a non-empty \"identifier\"");
  config.identifier = std::move(**identifier);

  auto version = optional_string(doc, "version", "version");
  if (!version) return std::unexpected(version.error());
  config.version = std::move(*version);

  auto binary = optional_string(doc, "mainBinaryName", "mainBinaryName");
  if (!binary) return std::unexpected(binary.error());
  config.main_binary_name = std::move(*binary);

  auto app = optional_object(doc, "app", "app");
  if (!app) return std::unexpected(app.error());
  if (*app) {
    const json& a = **app;
    // with_global_api keeps its default when the key is absent.
    if (a.contains("withGlobalApi")) {
      if (!a.at("withGlobalApi").is_boolean())
        return fail("\"app.withGlobalApi\" must be true or false");
      config.with_global_api = a.at("withGlobalApi").get<bool>();
    }
    auto security = optional_object(a, "security", "app.security");
    if (!security) return std::unexpected(security.error());
    if (*security) {
      const json& s = **security;
      auto headers = optional_object(s, "headers", "app.security.headers");
      if (!headers) return std::unexpected(headers.error());
      if (*headers) {
        // Null header values pass this check and stay in the stored object as null.
        for (const auto& [name, value] : (*headers)->items())
          if (!value.is_string() && !value.is_null())
            return fail("header \"" + name + "\" in \"app.security.headers\" must be a string");
        config.security_headers = **headers;
      }
      // A null csp is treated the same as an absent one.
      if (s.contains("csp") && !s.at("csp").is_null()) {
        if (!s.at("csp").is_string()) return fail("\"app.security.csp\" must be a string or null");
        config.csp = s.at("csp").get<std::string>();
      }
    }
  }

  auto build = optional_object(doc, "build", "build");
  if (!build) return std::unexpected(build.error());
  if (*build) {
    auto dist = optional_string(**build, "frontendDist", "build.frontendDist");
    if (!dist) return std::unexpected(dist.error());
    // A build object without frontendDist sets an empty path; with no build object at all, the
    // default is left.
    config.frontend_dist = dist->value_or("");
  }

  auto bundle = optional_object(doc, "bundle", "bundle");
  if (!bundle) return std::unexpected(bundle.error());
  // Icons are appended in document order, and a non-string entry fails the whole parse.
  if (*bundle && (*bundle)->contains("icon")) {
    const json& icons = (*bundle)->at("icon");
    if (!icons.is_array()) return fail("\"bundle.icon\" must be a list");
    for (const json& icon : icons) {
      if (!icon.is_string()) return fail("\"bundle.icon\" must list only strings");
      config.bundle_icons.push_back(icon.get<std::string>());
    }
  }
  return config;
}

}  // namespace shell
