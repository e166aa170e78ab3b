/*
 * Checks how capabilities are resolved against permission manifests and then enforced. resolve
 * looks up each permission a Capability names and expands default and named sets across manifests.
 * It yields a Resolved whose allowed map lists Grants per command and whose denied holds denials,
 * or it fails with a message naming the part it could not resolve. An Authority built from the
 * manifests and a Resolved answers is_allowed for a Caller, and add_capability gives it more
 * capabilities later. Each test gets a fresh fixture, so edits to manifests stay within that test.
 */
#include "shell/core/acl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell::acl {
namespace {

// Builds a Permission that only grants; deny and every other field keep their defaults.
Permission allow(std::string identifier, std::vector<std::string> commands) {
  return {.identifier = std::move(identifier), .allow = std::move(commands)};
}
// The counterpart of allow: a Permission that only denies.
Permission deny(std::string identifier, std::vector<std::string> commands) {
  return {.identifier = std::move(identifier), .deny = std::move(commands)};
}

// A small world: the app with two commands, a core area with a default set, a plugin with a
// default set that repeats one of its own permissions, and a core manifest whose default is made
// of the area's.
class AclTest : public testing::Test {
 protected:
  AclTest() {
    // The app manifest: its permissions are named without a prefix and its commands are bare
    // names, and deny-save denies the very command that allow-save grants.
    manifests[std::string(APP_MANIFEST_KEY)] = {.permissions = {allow("allow-save", {"save"}),
                                                                allow("allow-load", {"load"}),
                                                                deny("deny-save", {"save"})}};
    // The key holds a colon, so these permissions are written core:window:allow-close and so on;
    // the default set grants only the title command.
    manifests["core:window"] = {.permissions = {allow("allow-close", {"plugin:window|close"}),
                                                allow("allow-title", {"plugin:window|title"})},
                                .default_set = PermissionSet{"default", {"allow-title"}},
                                .command_prefix = "plugin:window|"};
    // The default set mixes a permission with the named set reading, which brings allow-list;
    // allow-both grants both commands at once.
    manifests["note"] = {
        .permissions = {allow("allow-notify", {"plugin:note|notify"}),
                        allow("allow-list", {"plugin:note|list"}),
                        allow("allow-both", {"plugin:note|notify", "plugin:note|list"})},
        .default_set = PermissionSet{"default", {"allow-notify", "reading"}},
        .sets = {PermissionSet{"reading", {"allow-list"}}},
        .command_prefix = "plugin:note|"};
    // No permissions of its own: the default set points at another manifest's default by its full
    // name.
    manifests["core"] = {.default_set = PermissionSet{"default", {"core:window:default"}}};
  }

  // Scopes the capability to the webview labels main and main-*; windows, local, remote and
  // platforms keep the Capability defaults.
  Capability capability(std::vector<std::string> permissions) const {
    return {.identifier = "test",
            .webviews = {"main", "main-*"},
            .permissions = std::move(permissions)};
  }

  Result<Resolved> resolve_one(const Capability& cap) const {
    return resolve(manifests, std::span(&cap, 1));
  }

  // Keys come in the map's iteration order; the expected lists below are sorted, so the tests
  // expect allowed to iterate its keys in sorted order.
  std::vector<std::string> allowed_keys(const Resolved& r) const {
    std::vector<std::string> keys;
    for (const auto& [key, grants] : r.allowed) keys.push_back(key);
    return keys;
  }

  Manifests manifests;
};

TEST_F(AclTest, PrefixesNameTheirManifests) {
  // An unprefixed name goes to the app manifest, core:window:allow-close to the manifest keyed
  // core:window, and note:allow-list to note.
  auto r = resolve_one(capability({"allow-load", "core:window:allow-close", "note:allow-list"}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(allowed_keys(*r),
            (std::vector<std::string>{"load", "plugin:note|list", "plugin:window|close"}));
  EXPECT_TRUE(r->denied.empty());
}

TEST_F(AclTest, DefaultSetsExpandThroughNestedSetsAndOtherManifests) {
  // note:default gives allow-notify and, through reading, allow-list; core:default reaches
  // core:window:default, which gives allow-title: three commands in all.
  auto r = resolve_one(capability({"note:default", "core:default"}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(allowed_keys(*r), (std::vector<std::string>{"plugin:note|list", "plugin:note|notify",
                                                        "plugin:window|title"}));
}

TEST_F(AclTest, EveryGrantingPermissionAddsAGrant) {
  // notify is granted by note:allow-notify, note:default and note:allow-both, so three grants;
  // list by note:default through reading and by allow-both, so two.
  auto r = resolve_one(capability({"note:allow-notify", "note:default", "note:allow-both"}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->allowed.at("plugin:note|notify").size(), 3u);
  EXPECT_EQ(r->allowed.at("plugin:note|list").size(), 2u);
  // A permission that the same set reaches twice grants once.
  manifests["note"].default_set->permissions.push_back("allow-notify");
  auto again = resolve_one(capability({"note:default"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->allowed.at("plugin:note|notify").size(), 1u);
}

TEST_F(AclTest, GrantsCarryTheCapabilitysScope) {
  Capability cap = capability({"allow-load"});
  cap.windows = {"win"};
  cap.local = false;
  cap.remote_urls = std::vector<std::string>{"https://example.com/*"};
  auto r = resolve_one(cap);
  ASSERT_TRUE(r) << r.error().message;
  // Each Grant carries the capability's identifier, its webview and window patterns, its local
  // flag and its remote URL patterns; pattern() returns the text a pattern was made from.
  const Grant& g = r->allowed.at("load").at(0);
  EXPECT_EQ(g.capability, "test");
  ASSERT_EQ(g.webviews.size(), 2u);
  EXPECT_EQ(g.webviews[1].pattern(), "main-*");
  ASSERT_EQ(g.windows.size(), 1u);
  EXPECT_FALSE(g.local);
  ASSERT_EQ(g.remote.size(), 1u);
  EXPECT_EQ(g.remote[0].pattern(), "https://example.com/*");
}

// Each case must fail with a message containing its fragment: unknown names at each level, a
// default asked of the app manifest, which has none, a cycle of sets, a malformed webview glob and
// a URL pattern with a named group.
TEST_F(AclTest, ResolutionErrors) {
  struct Bad {
    Capability cap;
    const char* fragment;
  };
  Capability bad_glob = capability({"allow-load"});
  bad_glob.webviews = {"main-["};
  Capability bad_url = capability({"allow-load"});
  bad_url.remote_urls = std::vector<std::string>{"https://example.com:name/*"};
  // default names again and again names default, so expansion has to notice the cycle and stop
  // with an error.
  manifests["loop"] = {.default_set = PermissionSet{"default", {"again"}},
                       .sets = {PermissionSet{"again", {"default"}}}};
  for (const Bad& bad : {
           Bad{capability({"allow-nothing"}), "allow-nothing"},
           Bad{capability({"nowhere:allow-x"}), "nowhere"},
           Bad{capability({"core:nowhere:allow-x"}), "core:nowhere"},
           Bad{capability({"core:window:allow-fly"}), "core:window:allow-fly"},
           Bad{capability({"default"}), "no default set"},
           Bad{capability({"loop:default"}), "contains itself"},
           Bad{bad_glob, "main-["},
           Bad{bad_url, "named groups"},
       }) {
    auto r = resolve_one(bad.cap);
    ASSERT_FALSE(r) << bad.fragment;
    EXPECT_NE(r.error().message.find(bad.fragment), std::string::npos) << r.error().message;
  }
}

// A capability limited to other platforms still resolves but adds no grants; once linux is listed
// one command is granted, so the test expects to run on linux.
TEST_F(AclTest, CapabilitiesForOtherPlatformsGrantNothing) {
  Capability cap = capability({"allow-load"});
  cap.platforms = std::vector<std::string>{"macOS", "windows"};
  auto r = resolve_one(cap);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->allowed.empty());
  cap.platforms->push_back("linux");
  EXPECT_EQ(resolve_one(cap)->allowed.size(), 1u);
}

TEST_F(AclTest, AuthorityChecksLabelsOriginsAndDenials) {
  Capability local = capability({"allow-load", "allow-save", "deny-save"});
  Capability windows_only = {
      .identifier = "by-window", .windows = {"tool"}, .permissions = {"core:window:allow-close"}};
  // Resolved together; windows_only has no webview patterns, so it can only match by window label.
  std::vector<Capability> caps{local, windows_only};
  auto r = resolve(manifests, caps);
  ASSERT_TRUE(r) << r.error().message;
  Authority authority(manifests, std::move(*r));

  const Caller main_local{.webview_label = "main", .window_label = "main", .local = true};
  // The webview label main-3 matches main-*, which is enough though the window label x matches
  // nothing.
  const Caller extra_local{.webview_label = "main-3", .window_label = "x", .local = true};
  const Caller other_local{.webview_label = "other", .window_label = "other", .local = true};
  // Not marked local, and from a URL this capability does not list, so no grant reaches it.
  const Caller main_remote{
      .webview_label = "main", .window_label = "main", .url = "https://example.com/page"};
  const Caller tool_window{.webview_label = "w", .window_label = "tool", .local = true};

  EXPECT_TRUE(authority.is_allowed("load", main_local));
  EXPECT_TRUE(authority.is_allowed("load", extra_local));
  EXPECT_FALSE(authority.is_allowed("load", other_local));
  EXPECT_FALSE(authority.is_allowed("load", main_remote));
  EXPECT_FALSE(authority.is_allowed("save", main_local)) << "a denial wins over a grant";
  EXPECT_FALSE(authority.is_allowed("unknown", main_local));
  // Matched only through the window label tool; the webview label w matches no pattern.
  EXPECT_TRUE(authority.is_allowed("plugin:window|close", tool_window));
  EXPECT_FALSE(authority.is_allowed("plugin:window|close", main_local));
}

TEST_F(AclTest, AddedCapabilityOpensARemoteOrigin) {
  auto r = resolve_one(capability({"allow-load"}));
  ASSERT_TRUE(r);
  Authority authority(manifests, std::move(*r));
  const Caller remote{.webview_label = "main-2",
                      .window_label = "main-2",
                      .url = "https://example.com/library?x=1"};
  const Caller elsewhere{
      .webview_label = "main", .window_label = "main", .url = "https://example.org/"};
  const Caller remote_other_label{
      .webview_label = "side", .window_label = "side", .url = "https://example.com/"};
  // Before the addition the remote caller is refused, though its label matches main-*.
  ASSERT_FALSE(authority.is_allowed("load", remote));

  Capability origins = capability({"allow-load", "allow-save"});
  origins.identifier = "origins";
  origins.local = false;
  origins.remote_urls = std::vector<std::string>{"https://example.com/*"};
  // The new capability is resolved against the manifests given at construction, and its grants
  // join those already held.
  ASSERT_TRUE(authority.add_capability(origins));

  EXPECT_TRUE(authority.is_allowed("load", remote));
  EXPECT_TRUE(authority.is_allowed("save", remote));
  EXPECT_FALSE(authority.is_allowed("load", elsewhere));
  // The origin matches, but side matches neither main nor main-*: label and origin must both
  // match.
  EXPECT_FALSE(authority.is_allowed("load", remote_other_label));
  // The added capability is remote only: local content keeps exactly what it had.
  const Caller local{.webview_label = "main", .window_label = "main", .local = true};
  EXPECT_TRUE(authority.is_allowed("load", local));
  EXPECT_FALSE(authority.is_allowed("save", local));
  EXPECT_EQ(authority.resolved().allowed.at("load").size(), 2u);

  Capability broken = origins;
  broken.permissions = {"allow-fly"};
  // allow-fly is no permission of the app manifest, so the add fails.
  EXPECT_FALSE(authority.add_capability(broken));
  EXPECT_EQ(authority.resolved().allowed.at("load").size(), 2u) << "a failed add changes nothing";
}

TEST(CapabilityParse, ReadsTheDocumentForm) {
  // Permission entries may be strings or objects; only an object's identifier is kept, and a
  // $schema key is accepted.
  auto cap = Capability::parse(R"({
    "$schema": "../gen/schemas/desktop-schema.json",
    "identifier": "c",
    "description": "d",
    "remote": {"urls": ["https://example.com/*"]},
    "local": false,
    "windows": ["w"],
    "webviews": ["a", "a-*"],
    "permissions": ["allow-x", {"identifier": "p:allow-y", "allow": [{"path": "*"}]}],
    "platforms": ["linux"]
  })");
  ASSERT_TRUE(cap) << cap.error().message;
  EXPECT_EQ(cap->identifier, "c");
  EXPECT_EQ(cap->description, "d");
  EXPECT_EQ(cap->remote_urls, std::vector<std::string>{"https://example.com/*"});
  EXPECT_FALSE(cap->local);
  EXPECT_EQ(cap->windows, std::vector<std::string>{"w"});
  EXPECT_EQ(cap->webviews, (std::vector<std::string>{"a", "a-*"}));
  EXPECT_EQ(cap->permissions, (std::vector<std::string>{"allow-x", "p:allow-y"}));
  EXPECT_EQ(cap->platforms, std::vector<std::string>{"linux"});

  // With fields left out, local becomes true, while remote_urls and platforms stay absent rather
  // than becoming empty lists.
  auto minimal = Capability::parse(R"({"identifier": "m"})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->local);
  EXPECT_FALSE(minimal->remote_urls);
  EXPECT_FALSE(minimal->platforms);
}

TEST(CapabilityParse, RejectsMalformedDocuments) {
  // Refused: no text, a non-object, broken JSON, a missing, empty or non-string identifier, fields
  // of the wrong type, a remote without urls, a permission object without identifier and an
  // unknown key such as webview.
  for (const char* bad : {
           "",
           "[]",
           "{",
           R"({"description": "no id"})",
           R"({"identifier": ""})",
           R"({"identifier": 5})",
           R"({"identifier": "c", "local": "yes"})",
           R"({"identifier": "c", "webviews": "yarl"})",
           R"({"identifier": "c", "windows": [1]})",
           R"({"identifier": "c", "remote": ["https://a/*"]})",
           R"({"identifier": "c", "remote": {}})",
           R"({"identifier": "c", "permissions": [{"allow": []}]})",
           R"({"identifier": "c", "webview": ["typo"]})",
       }) {
    EXPECT_FALSE(Capability::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace shell::acl
