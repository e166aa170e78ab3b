// The engine's switches in its environment: what start-up sets for the facts it finds.
#include "shell/engine_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using shell::EngineVariable;

struct Case {
  const char* what;
  bool shared_array_buffer;  // asked for by the app
  bool render_node;
  std::optional<std::string> dmabuf_renderer;          // as the user set it
  std::optional<std::string> shared_array_buffer_set;  // as the user set it
  std::vector<EngineVariable> expected;
};

const EngineVariable kOtherRenderer{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
const EngineVariable kSharedMemory{"JSC_useSharedArrayBuffer", "1"};

TEST(EngineVariables, OnlyWhatTheUserLeftUnset) {
  const std::vector<Case> cases = {
      {"a machine with a render node keeps the default renderer", false, true, {}, {}, {}},
      {"without one the other renderer is chosen", false, false, {}, {}, {kOtherRenderer}},
      {"the user's 0 stays without a render node", false, false, "0", {}, {}},
      {"the user's 1 stays with one", false, true, "1", {}, {}},
      {"an empty value is the user's too", false, false, "", {}, {}},
      {"shared memory when the app asks", true, true, {}, {}, {kSharedMemory}},
      {"both at once", true, false, {}, {}, {kOtherRenderer, kSharedMemory}},
      {"the user's 0 for shared memory stays", true, true, {}, "0", {}},
      {"the user's 1 for shared memory stays", false, true, {}, "1", {}},
      {"nothing asked, nothing set", false, true, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(
        shell::engine_variables({.shared_array_buffer = c.shared_array_buffer},
                                {c.render_node, c.dmabuf_renderer, c.shared_array_buffer_set}),
        c.expected);
  }
}

TEST(RenderNode, OnlyARenderDeviceCounts) {
  const test::TempHome dir;
  const fs::path dri = dir.path() / "dri";
  EXPECT_FALSE(shell::has_render_node(dri)) << "no folder";
  fs::create_directory(dri);
  EXPECT_FALSE(shell::has_render_node(dri)) << "an empty folder";
  for (const char* name : {"card0", "by-path"}) std::ofstream(dri / name) << "";
  EXPECT_FALSE(shell::has_render_node(dri)) << "a display device alone";
  std::ofstream(dri / "renderD128") << "";
  EXPECT_TRUE(shell::has_render_node(dri));
}

}  // namespace
