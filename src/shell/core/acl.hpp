#pragma once
// Permissions: manifests of permissions, capabilities that grant them to web views, the resolved
// table of allowed commands, and the authority that every page call is checked against.
//
// Command keys: the app's own commands are plain names ("set_zoom"); the shell's are
// "plugin:<area or plugin>|<operation>" ("plugin:window|set_fullscreen").
// Permission identifiers in a capability: "allow-x" names a permission of the app manifest
// "__app-acl__"; "<plugin>:allow-x" or "core:<area>:allow-x" one of that manifest; a trailing
// "default" names the manifest's default permission set.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/patterns.hpp"
#include "shell/core/result.hpp"

namespace shell::acl {

inline constexpr std::string_view APP_MANIFEST_KEY = "__app-acl__";

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allow;  // command keys this permission allows
  std::vector<std::string> deny;   // command keys this permission denies
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;  // permission identifiers inside the same manifest
};

struct Manifest {
  std::vector<Permission> permissions;          // in insertion order
  std::optional<PermissionSet> default_set;     // "default"
  std::vector<PermissionSet> sets;              // named sets
  // The command key prefix of this manifest's commands, e.g. "plugin:notification|"; empty for
  // the app manifest, whose commands are plain names.
  std::string command_prefix;
};

using Manifests = std::map<std::string, Manifest, std::less<>>;

// A capability in document form (the JSON of a capability file).
struct Capability {
  std::string identifier;
  std::string description;
  std::optional<std::vector<std::string>> remote_urls;  // "remote": {"urls": [...]}
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
  std::optional<std::vector<std::string>> platforms;

  // The shell's capability-document reader.
  static Result<Capability> parse(std::string_view json);
};

struct Grant {
  std::string capability;             // identifier of the capability it came from
  std::vector<Glob> webviews;         // web-view label patterns
  std::vector<Glob> windows;          // window label patterns
  bool local = true;                  // applies to the app's own local content
  std::vector<UrlPattern> remote;     // remote origins it applies to
};

struct Resolved {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;  // by command key, ascending
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
};

// Resolves capabilities against manifests. Unknown manifests or permissions are errors.
Result<Resolved> resolve(const Manifests& manifests, std::span<const Capability> capabilities);

// Who is calling, as the engine (never the page) reports it.
struct Caller {
  std::string_view webview_label;
  std::string_view window_label;
  bool local = false;       // the calling page is the app's own local content
  std::string_view url;     // the calling page's URL (its origin is what remote patterns test)
};

class Authority {
 public:
  Authority(Manifests manifests, Resolved resolved);

  // Adds a capability at run time, under the authority's lock.
  Result<void> add_capability(const Capability& capability);

  // True when some grant of `command` covers the caller and no denial does.
  bool is_allowed(std::string_view command, const Caller& caller) const;

  Resolved resolved() const;  // a copy, for inspection
  const Manifests& manifests() const { return manifests_; }

 private:
  Manifests manifests_;
  mutable std::mutex mutex_;
  Resolved resolved_;
};

// The manifests of the shell's core and its plugins (17 of them).
Manifests shell_manifests();

}  // namespace shell::acl
