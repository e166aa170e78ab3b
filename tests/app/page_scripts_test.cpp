// The scripts every web view gets: their whole order, which frames each one serves, and which
// settings of the first window add or leave out a script.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/window.hpp"
#include "inject/scripts.hpp"

namespace {

using app::config::WindowConfig;

// One parameter set: the test's name, a hook that changes the first window's settings or sets the
// site script override, and the expected script order.
struct ScriptsCase {
  const char* name;
  void (*configure)(WindowConfig&, std::optional<std::string>& site_script_override);
  // In order; a trailing "*" marks a script for every frame, the others serve the top document.
  std::vector<std::string> expected;
};

// "config" stands for the configuration script, "override" for the replaced site script.
const std::vector<std::string> kEveryScript = {
    "config*", "routing_rules*", "auth_rules*", "frame_links*", "inject_style", "find",
    "toast",   "fullscreen",     "navigation",  "styles",       "theme",        "quillmere"};

// Works on a copy, removing every occurrence of `name`.
std::vector<std::string> without(std::vector<std::string> names, const std::string& name) {
  std::erase(names, name);
  return names;
}

// Inserts `name` just before the first `before`; if `before` is absent, std::find gives end() and
// `name` is appended.
std::vector<std::string> with_before(std::vector<std::string> names, const std::string& name,
                                     const std::string& before) {
  names.insert(std::find(names.begin(), names.end(), before), name);
  return names;
}

// Swaps every occurrence of `name` for `by` in place, so the replacement keeps the original
// position.
std::vector<std::string> replaced(std::vector<std::string> names, const std::string& name,
                                  const std::string& by) {
  std::replace(names.begin(), names.end(), name, by);
  return names;
}

// The names looked up through inject::script to recognize a source; it includes "title_bar_color",
// which only some cases expect, while "config" and "override" are matched separately.
const std::vector<std::string> kNames = {
    "routing_rules", "auth_rules", "frame_links",     "inject_style",
    "find",          "toast",      "fullscreen",      "navigation",
    "styles",        "theme",      "title_bar_color", "quillmere"};

// What a script of the list is, by its source.
std::string name_of(const shell::InitScript& script, const WindowConfig& w0,
                    const std::optional<std::string>& site_script_override) {
  // Scripts for the top document only get no suffix and every-frame scripts get "*", the same
  // notation the expected lists use.
  const std::string frames = script.main_frame_only ? "" : "*";
  // The configuration script is recognized only by an exact match with w0's serialization, so w0
  // must carry the same settings as the window page_scripts is given.
  if (script.source == "window.yarlConfig = " + w0.serialize()) return "config" + frames;
  if (site_script_override && script.source == *site_script_override) return "override" + frames;
  for (const auto& name : kNames)
    if (auto source = inject::script(name); source && script.source == *source)
      return name + frames;
  // A source matching nothing becomes "unknown", which no expected list holds, so it shows up in
  // the failure output.
  return "unknown" + frames;
}

class PageScripts : public ::testing::TestWithParam<ScriptsCase> {};

TEST_P(PageScripts, InTheirOrderForTheirFrames) {
  const auto& c = GetParam();
  app::config::YarlConfig config;
  WindowConfig w0;
  // Every case starts from this window with find enabled; the hook then changes what that case
  // needs.
  w0.url = "https://library.quillmere.app/";
  w0.url_type = "web";
  w0.enable_find = true;
  // The hook runs before w0 is copied into config.windows, so the stored copy and the w0 passed to
  // page_scripts and name_of agree.
  c.configure(w0, config.site_script_override);
  config.windows.push_back(w0);

  // A script this build does not carry is left out; every other one has its place.
  std::vector<std::string> expected;
  // The "*" is stripped only to look the name up; the kept entry keeps its marker, and a name
  // inject::script does not return is dropped from the expectation.
  for (const auto& entry : c.expected) {
    std::string name = entry;
    if (name.ends_with("*")) name.pop_back();
    if (name == "config" || name == "override" || inject::script(name)) expected.push_back(entry);
  }
  std::vector<std::string> actual;
  for (const auto& script : app::window::page_scripts(config, w0))
    actual.push_back(name_of(script, w0, config.site_script_override));
  // Comparing whole vectors checks order, count and frame markers at once.
  EXPECT_EQ(actual, expected);
}

// The last argument turns each case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Settings, PageScripts,
    ::testing::Values(
        ScriptsCase{"FindOn", [](WindowConfig&, std::optional<std::string>&) {}, kEveryScript},
        ScriptsCase{"FindOff",
                    [](WindowConfig& w, std::optional<std::string>&) { w.enable_find = false; },
                    without(kEveryScript, "find")},
        ScriptsCase{
            "TransparentTitleBar",
            [](WindowConfig& w, std::optional<std::string>&) { w.transparent_title_bar = true; },
            with_before(kEveryScript, "title_bar_color", "quillmere")},
        ScriptsCase{"TransparentAndHiddenTitleBar",
                    [](WindowConfig& w, std::optional<std::string>&) {
                      // With both set, the expected list is kEveryScript unchanged: hiding the
                      // title bar leaves out title_bar_color even when it is transparent.
                      w.transparent_title_bar = true;
                      w.hide_title_bar = true;
                    },
                    kEveryScript},
        ScriptsCase{"HiddenTitleBar",
                    [](WindowConfig& w, std::optional<std::string>&) { w.hide_title_bar = true; },
                    kEveryScript},
        ScriptsCase{"SiteScriptOverride",
                    [](WindowConfig&, std::optional<std::string>& site) {
                      // A source unlike any inject script, so name_of can only match it as the
                      // override; it takes the place of "quillmere".
                      site = "window.__overridden = true;";
                    },
                    replaced(kEveryScript, "quillmere", "override")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
