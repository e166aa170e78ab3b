// The page-side invoke bridge in the real engine: who may call what, decided from what the
// engine reports (web-view label, Origin header), never from what the page sends.
#include <gtest/gtest.h>

#include <mutex>

#include "shell/app.hpp"
#include "shell/core/acl.hpp"
#include "shell/plugins.hpp"
#include "support/shell_harness.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using yarl_test::ShellHarness;

// A subframe page of another origin that tries the bridge by itself, plainly and with forged
// headers and body, and reports to its parent what came back.
constexpr const char* kFramePage = R"(<!doctype html><html><body><script>
async function attempt(options) {
  try {
    const response = await fetch('ipc://localhost/echo', options);
    return 'answered:' + await response.text();
  } catch (e) {
    return 'failed:' + e;
  }
}
(async () => {
  const results = {};
  results.plain = await attempt({method: 'POST', body: JSON.stringify({value: 1})});
  results.forged = await attempt({
    method: 'POST',
    headers: {'Origin': 'yarl://localhost', 'X-Yarl-Origin': 'yarl://localhost',
              'Content-Type': 'application/json'},
    body: JSON.stringify({origin: 'yarl://localhost', webview: 'yarl', value: 2}),
  });
  results.api = typeof window.__YARL__;
  try { results.parentApi = typeof parent.__YARL__; } catch (e) { results.parentApi = 'blocked'; }
  parent.postMessage({yarlTest: results}, '*');
})();
</script></body></html>)";

constexpr const char* kRemotePage = "<!doctype html><html><body><p>remote</p></body></html>";

struct Call {
  std::string command;
  std::string label;
  json args;
};

class InvokeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<yarl_test::LocalHttpServer>();
    server_->route("/frame.html", kFramePage);
    server_->route("/page.html", kRemotePage);

    shell::AssetTable assets{
        {"/index.html", "<!doctype html><html><body><h1>local</h1></body></html>"}};
    ShellHarness::Setup setup;
    setup.context = yarl_test::test_context(
        assets, {"echo", "unhandled"},
        {"allow-echo", "allow-unhandled", "shell:allow-open", "core:window:allow-is-fullscreen",
         "core:window:allow-theme", "core:path:default", "notification:default"});
    setup.plugins.push_back(
        shell::plugins::shell([](const std::string& uri) -> shell::Result<void> {
          std::lock_guard lock(mutex_);
          launched_.push_back(uri);
          return {};
        }));
    setup.plugins.push_back(shell::plugins::notification());
    setup.invoke = [](const shell::InvokeRequest& request, const shell::Responder& responder) {
      if (request.command != "echo") return false;
      {
        std::lock_guard lock(mutex_);
        calls_.push_back({request.command, request.window().label(), request.args});
      }
      responder.resolve(request.args);
      return true;
    };
    auto harness = ShellHarness::start(std::move(setup));
    ASSERT_TRUE(harness) << harness.error().message;
    harness_ = std::move(*harness);
  }

  static void TearDownTestSuite() {
    harness_.reset();
    server_.reset();
  }

  static shell::Window open_local(const std::string& label) {
    if (auto existing = harness_->app().get_window(label)) return *existing;
    shell::WindowOptions options;
    options.label = label;
    options.url = "/index.html";
    options.local = true;
    options.visible = false;
    auto window = harness_->open(options);
    EXPECT_TRUE(window) << window.error().message;
    return window ? *window : shell::Window();
  }

  // The outcome of one page-side invoke, as {"value": ...} or {"error": "..."}.
  static json invoke(const shell::Window& window, const std::string& command, const json& args) {
    std::string expr = "window.__YARL__.core.invoke(" + json(command).dump() + ", " + args.dump() +
                       ").then((value) => ({value}), (error) => ({error: String(error)}))";
    auto result = harness_->eval_json(window, expr);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : json();
  }

  static std::vector<Call> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

  static inline std::unique_ptr<ShellHarness> harness_;
  static inline std::unique_ptr<yarl_test::LocalHttpServer> server_;
  static inline std::mutex mutex_;
  static inline std::vector<Call> calls_;
  static inline std::vector<std::string> launched_;
};

TEST_F(InvokeTest, LocalPageInGrantedWebViewGetsTheAnswer) {
  shell::Window window = open_local("yarl");
  take_calls();
  json outcome = invoke(window, "echo", {{"value", 42}, {"text", "héllo"}});
  EXPECT_EQ(outcome, json({{"value", {{"value", 42}, {"text", "héllo"}}}}));
  auto calls = take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].label, "yarl");  // the handler sees the caller the engine reported
}

TEST_F(InvokeTest, SamePageInAnotherWebViewIsRefused) {
  shell::Window window = open_local("other");
  take_calls();
  EXPECT_EQ(invoke(window, "echo", {{"value", 1}}), json({{"error", shell::not_allowed("echo")}}));
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(InvokeTest, CrossOriginFrameIsRefusedWhateverItSends) {
  shell::Window window = open_local("yarl");
  take_calls();
  std::string expr = R"(new Promise((resolve) => {
    addEventListener('message', (e) => { if (e.data && e.data.yarlTest) resolve(e.data.yarlTest); });
    const frame = document.createElement('iframe');
    frame.src = )" + json(server_->origin() + "/frame.html").dump() +
                     R"(;
    document.body.appendChild(frame);
  }))";
  auto result = harness_->eval_json(window, expr, 60s);
  ASSERT_TRUE(result) << result.error().message;
  SCOPED_TRACE(result->dump());
  const std::string refusal = json({{"ok", false}, {"error", shell::not_allowed("echo")}}).dump();
  EXPECT_EQ((*result)["plain"], "answered:" + refusal);
  EXPECT_EQ((*result)["forged"], "answered:" + refusal);
  EXPECT_EQ((*result)["api"], "undefined");  // subframes never get the page-side API
  EXPECT_EQ((*result)["parentApi"], "blocked");
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(InvokeTest, RemoteOriginIsRefusedUntilACapabilityCoversIt) {
  shell::WindowOptions options;
  options.label = "yarl-remote";
  options.url = server_->origin() + "/page.html";
  options.visible = false;
  auto window = harness_->open(options);
  ASSERT_TRUE(window) << window.error().message;
  take_calls();

  EXPECT_EQ(invoke(*window, "echo", {{"n", 1}}), json({{"error", shell::not_allowed("echo")}}));
  EXPECT_TRUE(take_calls().empty());

  shell::acl::Capability remote;
  remote.identifier = "test-remote";
  remote.webviews = {"yarl", "yarl-*"};
  remote.local = false;
  remote.remote_urls =
      std::vector<std::string>{"http://127.0.0.1:" + std::to_string(server_->port()) + "/*"};
  remote.permissions = {"allow-echo"};
  ASSERT_TRUE(harness_->app().add_capability(remote));

  EXPECT_EQ(invoke(*window, "echo", {{"n", 2}}), json({{"value", {{"n", 2}}}}));
  auto calls = take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].label, "yarl-remote");
  // The new capability covers that origin only, not every remote page.
  EXPECT_EQ(invoke(*window, "unhandled", {}), json({{"error", shell::not_allowed("unhandled")}}));
}

TEST_F(InvokeTest, GrantedCommandsWithoutAHandlerAreNotFound) {
  shell::Window window = open_local("yarl");
  struct Case {
    const char* command;
    std::string expected;
  } cases[] = {
      {"unhandled", shell::command_not_found("unhandled")},  // the handler answers false
      {"plugin:path|no_such", shell::not_allowed("plugin:path|no_such")},  // not granted at all
      {"never_granted", shell::not_allowed("never_granted")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(invoke(window, c.command, json::object()), json({{"error", c.expected}}));
  }
}

TEST_F(InvokeTest, CoreCommandsAnswerForTheCallingWindow) {
  shell::Window window = open_local("yarl");
  struct Case {
    const char* command;
    json args;
    json expected;
  } cases[] = {
      {"plugin:window|is_fullscreen", json::object(), {{"value", false}}},
      {"plugin:path|join", {{"paths", {"/a", "b", "../c"}}}, {{"value", "/a/c"}}},
      {"plugin:path|basename", {{"path", "/x/y/book.epub"}, {"ext", ".epub"}}, {{"value", "book"}}},
      {"plugin:path|dirname", {{"path", "/x/y/book.epub"}}, {{"value", "/x/y"}}},
      {"plugin:path|extname", {{"path", "/x/y/book.epub"}}, {{"value", "epub"}}},
      {"plugin:path|is_absolute", {{"path", "rel/x"}}, {{"value", false}}},
      {"plugin:path|normalize", {{"path", "/a/./b//c/.."}}, {{"value", "/a/b/"}}},
      {"plugin:path|basename",
       json::object(),
       {{"error", shell::invalid_args("plugin:path|basename", "path", "expected a string")}}},
      {"plugin:notification|is_permission_granted", json::object(), {{"value", true}}},
      {"plugin:notification|request_permission", json::object(), {{"value", "granted"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(invoke(window, c.command, c.args), c.expected);
  }
  json theme = invoke(window, "plugin:window|theme", json::object());
  EXPECT_TRUE(theme["value"] == "light" || theme["value"] == "dark") << theme.dump();
}

TEST_F(InvokeTest, ShellOpenAcceptsOnlyTheDefaultAddresses) {
  shell::Window window = open_local("yarl");
  struct Case {
    const char* address;
    bool opened;
  } cases[] = {
      {"https://example.com/page", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:12345", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"ftp://example.com/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    {
      std::lock_guard lock(mutex_);
      launched_.clear();
    }
    json outcome =
        window.valid() ? invoke(window, "plugin:shell|open", {{"path", c.address}}) : json();
    std::lock_guard lock(mutex_);
    if (c.opened) {
      EXPECT_EQ(outcome, json({{"value", nullptr}}));
      EXPECT_EQ(launched_, std::vector<std::string>{c.address});
    } else {
      EXPECT_TRUE(outcome.contains("error")) << outcome.dump();
      EXPECT_TRUE(launched_.empty());
    }
  }
}

// An open that a page passes on for a frame needs the frame named, by its origin and place:
// without that, or with something else, it is refused as such, before the user's presses are
// looked at; a frame that received no press gets nothing.
TEST_F(InvokeTest, AnOpenForAFrameNeedsTheFramesOwnPress) {
  shell::Window window = open_local("yarl");
  ASSERT_TRUE(window.valid());
  const json no_frame = {{"error", shell::invalid_args("plugin:shell|open", "frame",
                                                       "expected a frame's origin and place")}};
  const json no_press = {
      {"error",
       "Refused to open https://example.com/page: no click or key press of the user in the last "
       "5 s is left to open it with"}};
  const struct {
    json frame;
    json outcome;
  } cases[] = {
      {json(), no_frame},
      {json("https://example.com"), no_frame},
      {json({{"origin", "https://example.com"}}), no_frame},
      {json({{"origin", 1}, {"place", {0}}}), no_frame},
      {json({{"origin", "https://example.com"}, {"place", {-1}}}), no_frame},
      {json({{"origin", "https://example.com"}, {"place", {1.5}}}), no_frame},
      {json({{"origin", "https://example.com"}, {"place", {4294967296}}}), no_frame},
      {json({{"origin", "https://example.com"}, {"place", {0}}}), no_press},
      {json({{"origin", "null"}, {"place", json::array()}}), no_press},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.dump());
    json args = {{"path", "https://example.com/page"}, {"per_input", true}};
    if (!c.frame.is_null()) args["frame"] = c.frame;
    EXPECT_EQ(invoke(window, "plugin:shell|open", args), c.outcome);
  }
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(launched_.empty());
}

TEST_F(InvokeTest, ArgumentsThatAreNoObjectAreRefused) {
  shell::Window window = open_local("yarl");
  take_calls();
  auto result = harness_->eval_json(window, R"(fetch('ipc://localhost/echo',
      {method: 'POST', body: '[1,2'}).then((r) => r.json()))");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result,
            json({{"ok", false},
                  {"error", shell::invalid_args("echo", "args", "expected a JSON object")}}));
  EXPECT_TRUE(take_calls().empty());
}

// Argument texts with UTF-16 surrogates written as escapes, as the page's JSON.stringify writes
// a lone one: each lone half reads as U+FFFD, in values and keys, a pair as its one character,
// and an escaped backslash before "u" is text. (The reader's own cases are in its unit test.)
TEST_F(InvokeTest, LoneSurrogateEscapesReadAsReplacementCharacters) {
  shell::Window window = open_local("yarl");
  const struct Case {
    const char* body;  // the JSON text the page sends
    json args;         // what the handler receives
  } cases[] = {
      {R"({"t": "x\ud800y"})", {{"t", "x\uFFFDy"}}},
      {R"({"t": "\udc00"})", {{"t", "\uFFFD"}}},
      {R"({"t": "\ud83d\ude00"})", {{"t", "\U0001F600"}}},
      {R"({"t": "\ud83d\ud83d\ude00\ude00"})", {{"t", "\uFFFD\U0001F600\uFFFD"}}},
      {R"({"t": "\\ud800"})", {{"t", "\\ud800"}}},
      {R"({"t": "\"\ud800\"", "\ud800k": ["\udfff", {"\ud800": 1}]})",
       {{"t", "\"\uFFFD\""}, {"\uFFFDk", {"\uFFFD", {{"\uFFFD", 1}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    take_calls();
    auto answer = harness_->eval_json(
        window, "fetch('ipc://localhost/echo', {method: 'POST', body: " + json(c.body).dump() +
                    "}).then((r) => r.json())");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, json({{"ok", true}, {"value", c.args}}));
    auto calls = take_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, c.args);
  }
  // The page's own road: its JSON.stringify writes the lone half as an escape; a text the page
  // sends as it is has been encoded by the engine, which puts U+FFFD there itself.
  take_calls();
  auto sent = harness_->eval_json(window, R"(Promise.all([
        window.__YARL__.core.invoke('echo', {t: 'x\uD800y'}),
        fetch('ipc://localhost/echo', {method: 'POST', body: '{"t": "x\uD800y"}'})
          .then((r) => r.json()).then((reply) => reply.value)]))");
  ASSERT_TRUE(sent) << sent.error().message;
  const json expected = {{"t", "x\uFFFDy"}};
  EXPECT_EQ(*sent, json({expected, expected}));
  const auto calls = take_calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call.args, expected);
}

}  // namespace
