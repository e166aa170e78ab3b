#pragma once
// What the shell needs to build an app: a description made entirely of constants of the program.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/acl.hpp"
#include "shell/core/result.hpp"

namespace shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, empty when none
  std::string build;  // build metadata, empty when none
  static Result<SemVer> parse(std::string_view text);
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct TrayEntry {
  std::string id;
  std::string icon_path;
  std::optional<std::string> title;
  std::optional<std::string> tooltip;
  bool icon_as_template = false;
  bool menu_on_left_click = true;
};

// The shell's configuration record, read from the shell configuration document.
struct ShellConfig {
  std::optional<std::string> product_name;
  std::string identifier;
  std::optional<std::string> version;
  std::optional<std::string> main_binary_name;
  bool with_global_api = false;             // "app.withGlobalApi": the page-side API is on
  nlohmann::json security_headers = nlohmann::json::object();
  std::optional<std::string> csp;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::optional<TrayEntry> tray;            // not in the document; added by the context builder
  nlohmann::json document;                  // the whole document as read

  static Result<ShellConfig> parse(std::string_view json);
};

// A decoded 8-bit RGBA image.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, owned by the program image
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

// Asset path -> content, served to windows whose content is local.
using AssetTable = std::map<std::string, std::string, std::less<>>;

struct Context {
  ShellConfig config;
  AssetTable assets;
  Image default_window_icon;
  std::optional<Image> app_icon;
  PackageInfo package_info;
  std::shared_ptr<acl::Authority> authority;
  std::vector<std::string_view> page_api_scripts;  // the shell's own page-side API scripts
  std::optional<Image> tray_icon;
};

// The shell's page-side API scripts (core, global shortcut, HTTP, notification, opener, shell,
// window state), which it puts into the main frame of every page when the switch is on.
std::vector<std::string_view> page_api_scripts();

}  // namespace shell
