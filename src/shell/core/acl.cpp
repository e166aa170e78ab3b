/*
 * Turns capability documents into a table of which callers may run which commands, and answers
 * checks against that table at run time. Capability::parse validates one JSON document into a
 * Capability. resolve drops capabilities for other platforms and compiles each remaining one's
 * label and URL patterns into a Grant. It then expands each listed permission identifier through
 * Expander against the manifests, and files a copy of the Grant under every command each
 * permission allows or denies. Authority holds the manifests and that table, appends further
 * resolved capabilities under its mutex, and decides each call by checking denials before
 * allowances.
 */
#include "shell/core/acl.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace shell::acl {

namespace {

using nlohmann::json;

// The platform the capability documents name this program's builds by.
constexpr std::string_view CURRENT_PLATFORM = "linux";

// Reads a JSON array of strings; `key` only names the entry in error messages, and the first
// non-string item ends the read with an error.
Result<std::vector<std::string>> string_list(const json& value, std::string_view key) {
  if (!value.is_array()) return fail("capability key \"" + std::string(key) + "\" must be a list");
  std::vector<std::string> out;
  for (const json& item : value) {
    if (!item.is_string())
      return fail("capability key \"" + std::string(key) + "\" must list only strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Where a permission identifier of a capability points: which manifest, which permission in it.
struct PermissionRef {
  std::string manifest;
  std::string name;
};

// Splits on colons. A "core:" identifier keeps its area in the manifest key, so
// "core:window:allow-x" gives manifest "core:window" and name "allow-x", while "core:default"
// gives manifest "core" and name "default". An identifier with no colon belongs to the app
// manifest; any other splits at its first colon.
PermissionRef split_identifier(std::string_view identifier) {
  if (identifier.starts_with("core:")) {
    const std::size_t second = identifier.find(':', 5);
    if (second != std::string_view::npos)
      return {std::string(identifier.substr(0, second)),
              std::string(identifier.substr(second + 1))};
    return {"core", std::string(identifier.substr(5))};
  }
  const std::size_t colon = identifier.find(':');
  if (colon == std::string_view::npos)
    return {std::string(APP_MANIFEST_KEY), std::string(identifier)};
  return {std::string(identifier.substr(0, colon)), std::string(identifier.substr(colon + 1))};
}

// Builds the key used in messages and in seen_/active_: app-manifest names stay bare, so "allow-x"
// and the ref split from it give the same key.
std::string full_name(const PermissionRef& ref) {
  if (ref.manifest == APP_MANIFEST_KEY) return ref.name;
  return ref.manifest + ":" + ref.name;
}

// Expands one permission identifier into the permissions it stands for. A set may name
// permissions and sets of its own manifest, or (qualified) those of another manifest; the
// core manifest's default set is made of the areas' default sets.
class Expander {
 public:
  explicit Expander(const Manifests& manifests) : manifests_(manifests) {}

  // Both sets are cleared per call, so deduplication holds only within one identifier; two
  // identifiers of a capability that reach the same permission return it twice.
  Result<std::vector<const Permission*>> expand(std::string_view identifier) {
    seen_.clear();
    active_.clear();
    std::vector<const Permission*> out;
    if (auto r = visit(split_identifier(identifier), out); !r) return std::unexpected(r.error());
    return out;
  }

 private:
  Result<void> visit(const PermissionRef& ref, std::vector<const Permission*>& out) {
    const std::string name = full_name(ref);
    // active_ holds the sets on the current path. This check must come before the seen_ check
    // because a set on the path is also in seen_; testing seen_ first would silently skip a cycle
    // instead of reporting it.
    if (active_.contains(name)) return fail("permission set \"" + name + "\" contains itself");
    // A permission reached twice through the same identifier grants once.
    if (!seen_.insert(name).second) return {};

    const auto manifest = manifests_.find(ref.manifest);
    if (manifest == manifests_.end())
      return fail("permission \"" + name + "\" names the unknown manifest \"" + ref.manifest +
                  "\"");
    const Manifest& m = manifest->second;

    // A name that is both a set and a permission of the manifest resolves as the set.
    const PermissionSet* set = nullptr;
    if (ref.name == "default") {
      if (!m.default_set) return fail("manifest \"" + ref.manifest + "\" has no default set");
      set = &*m.default_set;
    } else if (auto it = std::ranges::find(m.sets, ref.name, &PermissionSet::identifier);
               it != m.sets.end()) {
      set = &*it;
    }
    if (set) {
      active_.insert(name);
      for (const std::string& member : set->permissions) {
        // Unqualified members belong to the set's own manifest, so "allow-x" inside a set of
        // "core:window" stays in "core:window"; only members with a colon are split again.
        const PermissionRef member_ref = member.find(':') == std::string::npos
                                             ? PermissionRef{ref.manifest, member}
                                             : split_identifier(member);
        if (auto r = visit(member_ref, out); !r) return r;
      }
      // Removed on the way out, so a set reached again through another branch is skipped by seen_
      // rather than reported as a cycle.
      active_.erase(name);
      return {};
    }

    const auto permission = std::ranges::find(m.permissions, ref.name, &Permission::identifier);
    if (permission == m.permissions.end()) return fail("unknown permission \"" + name + "\"");
    // The pointer refers into manifests_ and is valid only while those manifests are not changed.
    out.push_back(&*permission);
    return {};
  }

  // Held by reference, so the Manifests passed in must outlive the Expander.
  const Manifests& manifests_;
  std::set<std::string> seen_;
  std::set<std::string> active_;
};

// Compiles patterns in order; the first that fails ends the call with its message prefixed by the
// capability identifier.
Result<std::vector<Glob>> compile_globs(const std::vector<std::string>& patterns,
                                        std::string_view capability) {
  std::vector<Glob> out;
  for (const std::string& pattern : patterns) {
    auto glob = Glob::compile(pattern);
    if (!glob)
      return fail("capability \"" + std::string(capability) + "\": " + glob.error().message);
    out.push_back(std::move(*glob));
  }
  return out;
}

// A grant covers a caller when one web-view glob matches the web-view label or one window glob
// matches the window label, and then the origin fits. A local caller needs grant.local; any other
// caller needs a remote pattern matching its URL. A grant with no globs covers nobody.
bool covers(const Grant& grant, const Caller& caller) {
  const bool label =
      std::ranges::any_of(grant.webviews,
                          [&](const Glob& g) { return g.matches(caller.webview_label); }) ||
      std::ranges::any_of(grant.windows,
                          [&](const Glob& g) { return g.matches(caller.window_label); });
  if (!label) return false;
  if (caller.local) return grant.local;
  return std::ranges::any_of(grant.remote,
                             [&](const UrlPattern& p) { return p.matches(caller.url); });
}

// False for a command with no entry in the table.
bool any_covers(const std::map<std::string, std::vector<Grant>, std::less<>>& table,
                std::string_view command, const Caller& caller) {
  const auto it = table.find(command);
  return it != table.end() &&
         std::ranges::any_of(it->second, [&](const Grant& g) { return covers(g, caller); });
}

// Appends rather than replaces, so grants already filed under a command stay and the new ones
// follow them.
void merge(Resolved& into, Resolved&& from) {
  for (auto& [command, grants] : from.allowed)
    std::ranges::move(grants, std::back_inserter(into.allowed[command]));
  for (auto& [command, grants] : from.denied)
    std::ranges::move(grants, std::back_inserter(into.denied[command]));
}

}  // namespace

// Every key except "$schema" must be known and of the right type; the first problem returns an
// error and no Capability. An absent "remote" leaves remote_urls as nullopt, which is distinct
// from an empty list, and an absent "local" keeps true.
Result<Capability> Capability::parse(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    return fail(std::string("capability document does not read: ") + e.what());
  }
  if (!doc.is_object()) return fail("capability document must be a JSON object");

  Capability cap;
  bool has_identifier = false;
  for (const auto& [key, value] : doc.items()) {
    if (key == "$schema") continue;  // an editor's schema reference
    if (key == "identifier") {
      if (!value.is_string() || value.get<std::string>().empty())
        return fail("capability key \"identifier\" must be a non-empty string");
      cap.identifier = value.get<std::string>();
      has_identifier = true;
    } else if (key == "description") {
      if (!value.is_string()) return fail("capability key \"description\" must be a string");
      cap.description = value.get<std::string>();
    } else if (key == "remote") {
      if (!value.is_object() || !value.contains("urls"))
        return fail("capability key \"remote\" must be an object with \"urls\"");
      auto urls = string_list(value.at("urls"), "remote.urls");
      if (!urls) return std::unexpected(urls.error());
      cap.remote_urls = std::move(*urls);
    } else if (key == "local") {
      if (!value.is_boolean()) return fail("capability key \"local\" must be true or false");
      cap.local = value.get<bool>();
    } else if (key == "windows" || key == "webviews" || key == "platforms") {
      auto list = string_list(value, key);
      if (!list) return std::unexpected(list.error());
      if (key == "windows")
        cap.windows = std::move(*list);
      else if (key == "webviews")
        cap.webviews = std::move(*list);
      else
        cap.platforms = std::move(*list);
    } else if (key == "permissions") {
      if (!value.is_array()) return fail("capability key \"permissions\" must be a list");
      for (const json& entry : value) {
        // A scoped entry carries its identifier beside its scope; the scope is not used here.
        if (entry.is_string()) {
          cap.permissions.push_back(entry.get<std::string>());
        } else if (entry.is_object() && entry.contains("identifier") &&
                   entry.at("identifier").is_string()) {
          cap.permissions.push_back(entry.at("identifier").get<std::string>());
        } else {
          return fail("capability permissions must be strings or objects with an \"identifier\"");
        }
      }
    } else {
      return fail("unknown capability key \"" + key + "\"");
    }
  }
  if (!has_identifier) return fail("capability document has no \"identifier\"");
  return cap;
}

// Any failure returns only the error and discards the partial table. The grant is copied into the
// list of every command of every permission, so a permission allowing two commands adds two
// copies.
Result<Resolved> resolve(const Manifests& manifests, std::span<const Capability> capabilities) {
  Resolved resolved;
  Expander expander(manifests);
  for (const Capability& cap : capabilities) {
    // A capability without "platforms" applies everywhere. One whose list lacks the current
    // platform contributes nothing, and its patterns are not checked.
    if (cap.platforms &&
        std::ranges::find(*cap.platforms, CURRENT_PLATFORM) == cap.platforms->end())
      continue;

    Grant grant{.capability = cap.identifier, .local = cap.local};
    auto webviews = compile_globs(cap.webviews, cap.identifier);
    if (!webviews) return std::unexpected(webviews.error());
    grant.webviews = std::move(*webviews);
    auto windows = compile_globs(cap.windows, cap.identifier);
    if (!windows) return std::unexpected(windows.error());
    grant.windows = std::move(*windows);
    // A capability with no "remote" behaves like one with an empty URL list.
    for (const std::string& url : cap.remote_urls.value_or(std::vector<std::string>{})) {
      auto pattern = UrlPattern::parse(url);
      if (!pattern)
        return fail("capability \"" + cap.identifier + "\": " + pattern.error().message);
      grant.remote.push_back(std::move(*pattern));
    }

    for (const std::string& identifier : cap.permissions) {
      auto permissions = expander.expand(identifier);
      if (!permissions)
        return fail("capability \"" + cap.identifier + "\": " + permissions.error().message);
      for (const Permission* permission : *permissions) {
        for (const std::string& command : permission->allow)
          resolved.allowed[command].push_back(grant);
        for (const std::string& command : permission->deny)
          resolved.denied[command].push_back(grant);
      }
    }
  }
  return resolved;
}

Authority::Authority(Manifests manifests, Resolved resolved)
    : manifests_(std::move(manifests)), resolved_(std::move(resolved)) {}

// A capability that fails to resolve returns its error before the lock is taken, and resolved_ is
// left untouched.
Result<void> Authority::add_capability(const Capability& capability) {
  // Manifests never change after construction, so resolving needs no lock.
  auto extra = resolve(manifests_, std::span(&capability, 1));
  if (!extra) return std::unexpected(extra.error());
  std::lock_guard lock(mutex_);
  merge(resolved_, std::move(*extra));
  return {};
}

bool Authority::is_allowed(std::string_view command, const Caller& caller) const {
  std::lock_guard lock(mutex_);
  // A covering denial from any capability wins over every allowance; a command that no permission
  // mentions is refused.
  return !any_covers(resolved_.denied, command, caller) &&
         any_covers(resolved_.allowed, command, caller);
}

// Copied under the lock, so the caller gets a consistent snapshot even while add_capability runs.
Resolved Authority::resolved() const {
  std::lock_guard lock(mutex_);
  return resolved_;
}

}  // namespace shell::acl
