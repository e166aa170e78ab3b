/*
 * Builds the shell context the app starts with. It parses the compiled-in shell configuration and
 * adds the tray entry, then parses the product version into the package information. It builds the
 * app's permission manifest from APP_COMMANDS, merges it with the shell's manifests, and resolves
 * the compiled-in capability against them into the authority. Each parse or resolve failure, and
 * each icon whose byte count is wrong, goes to fatal_stop instead of producing a context.
 */
#include "context.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "shell/core/fatal.hpp"

namespace app_lib {

namespace {

constexpr std::string_view PRODUCT_VERSION = "1.0.3";
constexpr std::string_view AUTHORS = "brenwix";
constexpr std::string_view DESCRIPTION = "Your reading library, at home on the desktop.";
constexpr std::string_view PACKAGE_NAME = "yarl";

// Turns a command name into the form used in permission identifiers, e.g. "set_zoom" becomes
// "set-zoom", which gives "allow-set-zoom" and "deny-set-zoom".
std::string dashed(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

shell::Image icon(std::string_view rgba, std::string_view which) {
  // A 512 by 512 image with four bytes per pixel needs exactly 1,048,576 bytes; the size_t cast
  // makes the product be computed in the type of rgba.size().
  if (rgba.size() != std::size_t{ICON_SIZE} * ICON_SIZE * 4)
    shell::fatal_stop("the compiled-in " + std::string(which) + " is not a 512x512 RGBA image");
  return {ICON_SIZE, ICON_SIZE, {reinterpret_cast<const std::uint8_t*>(rgba.data()), rgba.size()}};
}

}  // namespace

std::string_view capability_document() { return embedded::capability_json(); }

shell::acl::Manifest app_manifest() {
  shell::acl::Manifest manifest;
  // All "allow-" permissions come first, then all "deny-" ones, each group in APP_COMMANDS order,
  // so the 11 commands give 22 permissions.
  for (std::string_view command : APP_COMMANDS)
    manifest.permissions.push_back(
        {.identifier = "allow-" + dashed(command), .allow = {std::string(command)}});
  for (std::string_view command : APP_COMMANDS)
    manifest.permissions.push_back(
        {.identifier = "deny-" + dashed(command), .deny = {std::string(command)}});
  return manifest;
}

shell::Context inner(shell::AssetTable assets, std::vector<std::string_view> page_scripts) {
  auto config = shell::ShellConfig::parse(embedded::shell_config_json());
  if (!config) shell::fatal_stop(config.error().display());
  config->tray =
      shell::TrayEntry{.id = std::string(TRAY_ID), .icon_path = std::string(TRAY_ICON_PATH)};

  auto version = shell::SemVer::parse(PRODUCT_VERSION);
  if (!version) shell::fatal_stop(version.error().display());
  shell::PackageInfo package{.name = "Quillmere",
                             .version = std::move(*version),
                             .authors = std::string(AUTHORS),
                             .description = std::string(DESCRIPTION),
                             .crate_name = std::string(PACKAGE_NAME)};

  shell::acl::Manifests manifests;
  manifests.emplace(shell::acl::APP_MANIFEST_KEY, app_manifest());
  manifests.merge(shell::acl::shell_manifests());

  auto capability = shell::acl::Capability::parse(capability_document());
  if (!capability) shell::fatal_stop(capability.error().display());
  // The capability is resolved as a span of exactly one element, pointing at the parsed capability
  // itself.
  auto resolved = shell::acl::resolve(manifests, std::span(&*capability, 1));
  if (!resolved) shell::fatal_stop(resolved.error().display());

  shell::Context context{
      .config = std::move(*config),
      .assets = std::move(assets),
      .default_window_icon = icon(embedded::window_icon_rgba(), "window icon"),
      .app_icon = std::nullopt,
      .package_info = std::move(package),
      .authority =
          std::make_shared<shell::acl::Authority>(std::move(manifests), std::move(*resolved)),
      .page_api_scripts = std::move(page_scripts),
  };
  // The tray icon passes the same size check as the window icon, so a wrong tray image also stops
  // the program here.
  context.tray_icon = icon(embedded::tray_icon_rgba(), "tray icon");
  return context;
}

}  // namespace app_lib
