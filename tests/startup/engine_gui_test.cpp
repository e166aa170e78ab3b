// The engine's process-wide switches of whole app builds, seen from the page and from the web
// processes: shared memory and WebGPU after `enable_wasm`, and the renderer after the machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/engine_env.hpp"
#include "support/app_session.hpp"
#include "support/process.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::bin;

// The two builds differ in `enable_wasm` alone; each starts at its own port.
struct Build {
  const char* program;
  std::uint16_t port;
};
constexpr Build kWasm{"yarl-test-engine-wasm", 47861};
constexpr Build kNoWasm{"yarl-test-engine-no-wasm", 47862};

// The page posts what it finds to "/answer", as JSON.
constexpr const char* kProbe = R"(
  const memory = (() => {
    try {
      const m = new WebAssembly.Memory({initial: 1, maximum: 1, shared: true});
      if (typeof SharedArrayBuffer === 'function' && m.buffer instanceof SharedArrayBuffer)
        return 'SharedArrayBuffer';
      return Object.prototype.toString.call(m.buffer);
    } catch (e) {
      return e.name;
    }
  })();
  fetch('/answer', {method: 'POST', body: JSON.stringify(
      {sab: typeof SharedArrayBuffer, memory, gpu: 'gpu' in navigator})});
)";

using Environment = std::map<std::string, std::optional<std::string>>;

// The processes below `pid` whose command is the engine's web process.
std::vector<int> web_processes_of(int pid) {
  std::vector<int> found;
  std::vector<int> parents = {pid};
  while (!parents.empty()) {
    const int parent = parents.back();
    parents.pop_back();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // pid (comm) state ppid ...: the command may hold spaces and parentheses.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid != parent) continue;
      const int child = std::stoi(name);
      parents.push_back(child);
      const std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
      if (comm.starts_with("WebKitWebProces")) found.push_back(child);
    }
  }
  return found;
}

// The value of `name` in the environment a process started with, or none.
std::optional<std::string> started_with(int pid, const std::string& name) {
  const std::string environ = test::read_file(fs::path("/proc") / std::to_string(pid) / "environ");
  std::istringstream entries(environ);
  for (std::string entry; std::getline(entries, entry, '\0');)
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  return std::nullopt;
}

struct Report {
  json report;
  // WEBKIT_DISABLE_DMABUF_RENDERER of every web process, as each started.
  std::vector<std::optional<std::string>> renderer;
};

// Starts `build` with these changes to the test's environment, waits for its page's report and
// stops it.
Report start_and_report(const Build& build, const Environment& changes) {
  test::TestSite site(build.port, test::fixture_page("Engine", kProbe));
  test::TempHome home;
  Environment env = home.env();
  for (const auto& [name, value] : changes) env[name] = value;
  test::Child app(bin(build.program), {.env = env});
  Report out;
  std::vector<test::HttpRequest> answers;
  EXPECT_TRUE(test::xwin::wait_until(
      [&] {
        answers = site.server().requests_for("/answer");
        return !answers.empty() || !app.running();
      },
      60s))
      << "the page did not report";
  if (!answers.empty()) out.report = json::parse(answers.front().body, nullptr, false);
  for (int pid : web_processes_of(app.pid()))
    out.renderer.push_back(started_with(pid, "WEBKIT_DISABLE_DMABUF_RENDERER"));
  EXPECT_TRUE(app.running()) << app.wait(1s).err;
  app.stop(SIGTERM);
  return out;
}

TEST(EngineSwitches, SharedMemoryAndWebGpuFollowEnableWasm) {
  struct Case {
    const char* what;
    Build build;
    Environment changes;
    const char* sab;  // typeof SharedArrayBuffer
    // A shared WebAssembly.Memory's buffer: one of the page's SharedArrayBuffer type, else its
    // kind (the engine makes shared memory in any case, without a type the page can name).
    const char* memory;
    bool gpu;  // "gpu" in navigator
  };
  const Case cases[] = {
      {"enable_wasm set", kWasm, {}, "function", "SharedArrayBuffer", true},
      {"enable_wasm not set", kNoWasm, {}, "undefined", "[object SharedArrayBuffer]", false},
      // The engine's own option, when the user set it, is the user's to decide.
      {"enable_wasm set, the user's 0",
       kWasm,
       {{"JSC_useSharedArrayBuffer", "0"}},
       "undefined",
       "[object SharedArrayBuffer]",
       true},
      {"enable_wasm not set, the user's 1",
       kNoWasm,
       {{"JSC_useSharedArrayBuffer", "1"}},
       "function",
       "SharedArrayBuffer",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Environment changes = c.changes;
    if (!changes.contains("JSC_useSharedArrayBuffer")) changes["JSC_useSharedArrayBuffer"] = {};
    const json report = start_and_report(c.build, changes).report;
    EXPECT_EQ(report, json({{"sab", c.sab}, {"memory", c.memory}, {"gpu", c.gpu}}));
  }
}

TEST(EngineSwitches, WithoutARenderNodeTheOtherRendererIsChosen) {
  // As a user starts the app: the tests' display session sets the variable for every program.
  const std::optional<std::string> chosen =
      shell::has_render_node() ? std::nullopt : std::optional<std::string>("1");
  struct Case {
    const char* what;
    std::optional<std::string> set;  // by the user
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"left unset", std::nullopt, chosen},
      {"the user's 0", "0", "0"},
      {"the user's 1", "1", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Report started = start_and_report(kNoWasm, {{"WEBKIT_DISABLE_DMABUF_RENDERER", c.set}});
    EXPECT_TRUE(started.report.is_object()) << "the page did not load";
    ASSERT_FALSE(started.renderer.empty()) << "no web process";
    for (const auto& value : started.renderer) EXPECT_EQ(value, c.expected);
  }
}

}  // namespace
