/*
 * Checks the shell context the program builds at start: which commands its access authority allows
 * and to whom, the plugin manifests it carries, its configuration and package details, its two
 * icons, and the text of its one compiled capability. One context, built on first use inside
 * ContextTest::context and held in a function-local static, serves every fixture test, so no test
 * may change it. The fixture tests reach the authority through the context's authority pointer.
 * CapabilityDocument parses capability_document() on its own, without the fixture.
 */
#include "context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace app_lib {
namespace {

using shell::acl::Caller;

// The test compares this vector with the iteration order of resolved().allowed, so it stays in
// sorted byte order; the eleven app commands without a plugin prefix fall at both ends. 4 + 16
// notification + 8 path + 1 shell + 2 webview + 9 window + 7 = 47.
const std::vector<std::string> EXPECTED_ALLOWED = {
    "clear_dock_badge",
    "close_notification",
    "download_file",
    "increment_dock_badge",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:shell|open",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|print",
    "plugin:window|close",
    "plugin:window|is_fullscreen",
    "plugin:window|maximize",
    "plugin:window|minimize",
    "plugin:window|set_fullscreen",
    "plugin:window|set_resizable",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|toggle_maximize",
    "send_notification",
    "set_dock_badge",
    "set_dock_badge_label",
    "set_title_bar_color",
    "set_zoom",
    "update_theme_mode",
    "webview_navigate",
};

// The context is built once: it is a constant of the program.
class ContextTest : public testing::Test {
 protected:
  static const shell::Context& context() {
    // The first argument becomes the context's assets (one entry, checked in
    // ConfigurationAndPackage) and the second its page_api_scripts; being a function-local static,
    // it is built on the first call and shared afterwards.
    static const shell::Context built = inner({{"/cli.js", "x"}}, {"script-a", "script-b"});
    return built;
  }
  static const shell::acl::Authority& authority() { return *context().authority; }
};

// A command added, dropped or renamed in the capability shows up as a difference against
// EXPECTED_ALLOWED, and nothing may land on the denied side.
TEST_F(ContextTest, AllowsExactlyTheFortySevenCommands) {
  const auto resolved = authority().resolved();
  std::vector<std::string> keys;
  for (const auto& [key, grants] : resolved.allowed) keys.push_back(key);
  EXPECT_EQ(keys, EXPECTED_ALLOWED);
  EXPECT_EQ(keys.size(), 47u);
  EXPECT_TRUE(resolved.denied.empty());
}

// Each grant carries the capability's webview patterns in order and an empty window list, so a
// caller is matched on its webview label alone; local is set and no remote URL is listed.
TEST_F(ContextTest, EveryGrantIsLocalContentOfTheAppsWebViews) {
  for (const auto& [key, grants] : authority().resolved().allowed) {
    for (const shell::acl::Grant& g : grants) {
      ASSERT_EQ(g.webviews.size(), 2u) << key;
      EXPECT_EQ(g.webviews[0].pattern(), "yarl") << key;
      EXPECT_EQ(g.webviews[1].pattern(), "yarl-*") << key;
      EXPECT_TRUE(g.windows.empty()) << key;
      EXPECT_TRUE(g.local) << key;
      EXPECT_TRUE(g.remote.empty()) << key;
      EXPECT_EQ(g.capability, "yarl-capability") << key;
    }
  }
}

// These five notification commands hold two grants each; every other allowed command holds exactly
// one.
TEST_F(ContextTest, GrantCountsPerCommand) {
  const auto allowed = authority().resolved().allowed;
  const std::vector<std::string> twice = {
      "plugin:notification|get_active", "plugin:notification|is_permission_granted",
      "plugin:notification|notify", "plugin:notification|register_action_types",
      "plugin:notification|register_listener"};
  for (const auto& [key, grants] : allowed) {
    const bool double_granted = std::ranges::find(twice, key) != twice.end();
    EXPECT_EQ(grants.size(), double_granted ? 2u : 1u) << key;
  }
}

// yarl and the yarl-* pattern admit yarl-1 and yarl-12, and every command in the list must pass
// for each of them.
TEST_F(ContextTest, OnlyTheAppsWebViewsWithLocalContentMayCall) {
  for (const std::string& command : EXPECTED_ALLOWED) {
    for (const char* label : {"yarl", "yarl-1", "yarl-12"}) {
      EXPECT_TRUE(authority().is_allowed(
          command, Caller{.webview_label = label, .window_label = label, .local = true}))
          << command << " from " << label;
    }
    // Matching is whole-label and case-sensitive: yarl2 lacks the dash, Yarl differs in case,
    // xyarl-1 does not start with yarl, and the empty label matches nothing.
    for (const char* label : {"other", "yarl2", "Yarl", "xyarl-1", ""}) {
      EXPECT_FALSE(authority().is_allowed(
          command, Caller{.webview_label = label, .window_label = label, .local = true}))
          << command << " from " << label;
    }
    // A remote page, even in the main window, gets nothing from the compiled capability.
    EXPECT_FALSE(authority().is_allowed(command, Caller{.webview_label = "yarl",
                                                        .window_label = "yarl",
                                                        .url = "https://library.example.com/"}))
        << command;
  }
  // Leaving window_label out still passes, because the grants list no windows to match against.
  EXPECT_TRUE(authority().is_allowed("plugin:notification|request_permission",
                                     {.webview_label = "yarl", .local = true}));
}

// Refused even to the main webview with local content: commands of plugins the capability grants
// nothing from, and commands of granted plugins that their granted permissions leave out, such as
// window set_title and shell execute.
TEST_F(ContextTest, PluginsWhosePermissionsAreNotGrantedStayClosed) {
  const Caller main{.webview_label = "yarl", .window_label = "yarl", .local = true};
  for (const char* command :
       {"plugin:http|fetch", "plugin:oauth|start", "plugin:opener|open_url",
        "plugin:global-shortcut|register", "plugin:window-state|save_window_state",
        "plugin:window|set_title", "plugin:webview|create_webview", "plugin:app|version",
        "plugin:shell|execute"}) {
    EXPECT_FALSE(authority().is_allowed(command, main)) << command;
  }
  // Their manifests are present all the same, with the permissions that would open them.
  const auto& manifests = authority().manifests();
  // The lookup projects each Permission onto its identifier; the manifests do carry these
  // permissions, so only the capability's choice keeps the commands closed.
  for (const auto& [manifest, permission] : std::vector<std::pair<std::string, std::string>>{
           {"http", "allow-fetch"},
           {"oauth", "allow-start"},
           {"opener", "allow-open-url"},
           {"global-shortcut", "allow-register"},
           {"window-state", "allow-save-window-state"}}) {
    ASSERT_TRUE(manifests.contains(manifest)) << manifest;
    const auto& perms = manifests.find(manifest)->second.permissions;
    EXPECT_NE(std::ranges::find(perms, permission, &shell::acl::Permission::identifier),
              perms.end())
        << manifest << ":" << permission;
  }
}

// Keys in map order: the app's own manifest under APP_MANIFEST_KEY, the core manifests, then one
// for each plugin.
TEST_F(ContextTest, ManifestsAndTheAppManifest) {
  const auto& manifests = authority().manifests();
  std::vector<std::string> keys;
  for (const auto& [key, m] : manifests) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image",
                                      "core:menu", "core:path", "core:resources", "core:tray",
                                      "core:webview", "core:window", "global-shortcut", "http",
                                      "notification", "oauth", "opener", "shell", "window-state"}));

  const shell::acl::Manifest& app = manifests.find(shell::acl::APP_MANIFEST_KEY)->second;
  EXPECT_FALSE(app.default_set);
  EXPECT_TRUE(app.sets.empty());
  EXPECT_EQ(app.command_prefix, "");
  // 22 permissions are the 11 allow entries followed by the 11 matching deny entries, both in the
  // order of names and of APP_COMMANDS.
  ASSERT_EQ(app.permissions.size(), 22u);
  const std::vector<std::string> names = {
      "clear-dock-badge",  "close-notification", "download-file",        "increment-dock-badge",
      "send-notification", "set-dock-badge",     "set-dock-badge-label", "set-title-bar-color",
      "set-zoom",          "update-theme-mode",  "webview-navigate"};
  for (std::size_t i = 0; i < 11; ++i) {
    const auto& allow = app.permissions[i];
    const auto& deny = app.permissions[11 + i];
    EXPECT_EQ(allow.identifier, "allow-" + names[i]);
    EXPECT_EQ(deny.identifier, "deny-" + names[i]);
    // allow-X allows only the command at the same index of APP_COMMANDS, and deny-X denies only
    // that command, so names and APP_COMMANDS must stay in step.
    EXPECT_EQ(allow.allow, std::vector<std::string>{std::string(APP_COMMANDS[i])});
    EXPECT_TRUE(allow.deny.empty());
    EXPECT_EQ(deny.deny, std::vector<std::string>{std::string(APP_COMMANDS[i])});
    EXPECT_TRUE(deny.allow.empty());
    EXPECT_FALSE(allow.description);
  }
}

// The typed fields come from the compiled configuration; c.document is the raw JSON, so absent
// sections such as app.windows and plugins are checked there.
TEST_F(ContextTest, ConfigurationAndPackage) {
  const shell::ShellConfig& c = context().config;
  EXPECT_EQ(c.product_name, "Quillmere");
  EXPECT_EQ(c.identifier, "studio.brenwix.yarl.quillmere");
  EXPECT_EQ(c.version, "1.0.3");
  EXPECT_EQ(c.main_binary_name, "yarl-quillmere");
  EXPECT_TRUE(c.with_global_api);
  EXPECT_EQ(c.security_headers, nlohmann::json::object());
  EXPECT_FALSE(c.csp);
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons, std::vector<std::string>{"icons/quillmere.icns"});
  EXPECT_FALSE(c.document["app"].contains("windows"));
  EXPECT_FALSE(c.document.contains("plugins"));
  const auto& bundle = c.document["bundle"];
  EXPECT_EQ(bundle["active"], true);
  EXPECT_EQ(bundle["targets"], nlohmann::json::array({"app"}));
  EXPECT_EQ(bundle["resources"], nlohmann::json::array({"icons/quillmere.icns"}));
  EXPECT_EQ(bundle["macOS"]["signingIdentity"], "-");
  EXPECT_EQ(bundle["macOS"]["hardenedRuntime"], true);
  EXPECT_EQ(bundle["macOS"]["dmg"]["windowSize"],
            (nlohmann::json{{"width", 680}, {"height", 420}}));

  ASSERT_TRUE(c.tray);
  EXPECT_EQ(c.tray->id, "yarl-tray");
  EXPECT_EQ(c.tray->icon_path, "png/tray_icon.png");
  EXPECT_FALSE(c.tray->title);
  EXPECT_FALSE(c.tray->tooltip);
  EXPECT_FALSE(c.tray->icon_as_template);
  EXPECT_TRUE(c.tray->menu_on_left_click);

  // The package description must be a non-empty single line.
  const shell::PackageInfo& p = context().package_info;
  EXPECT_EQ(p.name, "Quillmere");
  EXPECT_EQ(p.version, (shell::SemVer{1, 0, 3}));
  EXPECT_EQ(p.authors, "brenwix");
  EXPECT_FALSE(p.description.empty());
  EXPECT_EQ(p.description.find('\n'), std::string::npos);
  EXPECT_EQ(p.crate_name, "yarl");

  // There is one asset, from the map passed in context(), and no separate app_icon.
  EXPECT_EQ(context().assets.size(), 1u);
  EXPECT_EQ(context().page_api_scripts, (std::vector<std::string_view>{"script-a", "script-b"}));
  EXPECT_FALSE(context().app_icon);
}

// Both images are 512 x 512 RGBA, which is 512 * 512 * 4 = 1,048,576 bytes each.
TEST_F(ContextTest, IconsShareTheirOutlineAndDifferInColour) {
  ASSERT_TRUE(context().tray_icon);
  const shell::Image& window = context().default_window_icon;
  const shell::Image& tray = *context().tray_icon;
  for (const shell::Image* image : {&window, &tray}) {
    EXPECT_EQ(image->width, 512u);
    EXPECT_EQ(image->height, 512u);
    EXPECT_EQ(image->rgba.size(), 1'048'576u);
  }
  std::size_t opaque = 0, transparent = 0, colour_differs = 0;
  // Steps one pixel, four bytes, at a time: the alpha byte sits at offset 3, and std::equal
  // compares offsets 0 to 2, the colour.
  for (std::size_t i = 0; i < window.rgba.size(); i += 4) {
    ASSERT_EQ(window.rgba[i + 3], tray.rgba[i + 3]) << "alpha differs at pixel " << i / 4;
    const auto alpha = window.rgba[i + 3];
    if (alpha == 255) ++opaque;
    if (alpha == 0) ++transparent;
    if (alpha > 0 && !std::equal(&window.rgba[i], &window.rgba[i + 3], &tray.rgba[i]))
      ++colour_differs;
  }
  // A real drawing: some of it covered, some of it clear, and the colours apart where covered.
  EXPECT_GT(opaque, 512u * 512u / 10);
  EXPECT_GT(transparent, 512u * 512u / 10);
  // Every pixel that is not fully clear must differ in colour, partly transparent edge pixels
  // included, so the count is the 262,144 pixels minus the transparent ones.
  EXPECT_EQ(colour_differs, 512u * 512u - transparent);
}

// Parses the capability text itself; its exact byte length pins the text.
TEST(CapabilityDocument, IsTheCompiledTextUnchanged) {
  const std::string_view doc = capability_document();
  EXPECT_EQ(doc.size(), 1226u);
  auto cap = shell::acl::Capability::parse(doc);
  ASSERT_TRUE(cap) << cap.error().message;
  EXPECT_EQ(cap->identifier, "yarl-capability");
  EXPECT_EQ(cap->description, "Capability for the yarl app.");
  EXPECT_EQ(cap->webviews, (std::vector<std::string>{"yarl", "yarl-*"}));
  EXPECT_TRUE(cap->windows.empty());
  EXPECT_TRUE(cap->local);
  EXPECT_FALSE(cap->remote_urls);
  EXPECT_FALSE(cap->platforms);
  // Of the 30 permission strings, the first 11 have no colon and so name no plugin; index 11 is
  // shell's allow-open, and the last two are the notification and core path default sets.
  ASSERT_EQ(cap->permissions.size(), 30u);
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(cap->permissions[i].find(':'), std::string::npos);
  EXPECT_EQ(cap->permissions[11], "shell:allow-open");
  EXPECT_EQ(cap->permissions[28], "notification:default");
  EXPECT_EQ(cap->permissions[29], "core:path:default");
}

}  // namespace
}  // namespace app_lib
