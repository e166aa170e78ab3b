// The download command in the real engine: a page of a local server calls it through the
// page-side invoke, the toasts appear in that page, and the web view's cookies (HttpOnly ones
// included) and the page's referrer reach the server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/download.hpp"
#include "app/window.hpp"
#include "inject/scripts.hpp"
#include "shell/app.hpp"
#include "shell/core/acl.hpp"
#include "support/http_server.hpp"
#include "support/shell_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using yarl_test::ShellHarness;

constexpr const char* kPage = "<!doctype html><html><body><p>library</p></body></html>";

class DownloadGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "yarl-download-gui-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    folder_ = tmpl;

    server_ = std::make_unique<test::HttpServer>();
    test::HttpResponse page = test::HttpResponse::text(200, kPage, "text/html; charset=utf-8");
    page.headers.emplace_back("Set-Cookie", "sid=secret; Path=/; HttpOnly");
    page.headers.emplace_back("Set-Cookie", "theme=dark; Path=/");
    server_->route("/library/page.html", page);
    server_->route("/files/report.txt", test::HttpResponse::text(200, "report body"));

    ShellHarness::Setup setup;
    setup.context = yarl_test::test_context({}, {"download_file"}, {"allow-download-file"});
    setup.invoke = [](const shell::InvokeRequest& request, const shell::Responder& responder) {
      if (request.command != "download_file") return false;
      shell::async::spawn(
          [request, responder] { app::invoke::download_file_task(request, responder); });
      return true;
    };
    auto harness = ShellHarness::start(std::move(setup));
    ASSERT_TRUE(harness) << harness.error().message;
    harness_ = std::move(*harness);

    app::config::YarlConfig config;
    config.download_dir = folder_.string();
    harness_->app().manage(
        std::make_shared<app::window::MultiWindowState>(shell::ShellConfig{}, config));

    shell::acl::Capability remote;
    remote.identifier = "test-library-origin";
    remote.webviews = {"yarl", "yarl-*"};
    remote.local = false;
    remote.remote_urls = std::vector<std::string>{server_->origin() + "/*"};
    remote.permissions = {"allow-download-file"};
    ASSERT_TRUE(harness_->app().add_capability(remote));

    shell::WindowOptions options;
    options.label = "yarl";
    options.url = server_->url("/library/page.html");
    options.user_agent = "Quillmere-GuiTest/1.0";
    auto toast = inject::script(inject::TOAST);
    ASSERT_TRUE(toast);
    options.scripts.push_back({std::string(*toast), true});
    auto window = harness_->open(options);
    ASSERT_TRUE(window) << window.error().message;
    window_ = *window;
  }

  static void TearDownTestSuite() {
    harness_.reset();
    server_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  void SetUp() override {
    ASSERT_TRUE(harness_);
    // Toasts of an earlier case must not count for this one.
    ASSERT_TRUE(harness_->eval_json(
        window_, "document.querySelectorAll('body > div').forEach((d) => d.remove())"));
    server_->clear_requests();
  }

  // The page's own call, as the page scripts make it; answers {"value": ...} or {"error": ...}.
  static json page_download(const json& params) {
    const std::string expr = "window.__YARL__.core.invoke('download_file', " + params.dump() +
                             ").then((value) => ({value}), (error) => ({error: String(error)}))";
    auto result = harness_->eval_json(window_, expr, 60s);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : json();
  }

  static json toasts() {
    auto result = harness_->eval_json(
        window_, "Array.from(document.querySelectorAll('body > div'), (d) => d.textContent)");
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : json();
  }

  static inline std::unique_ptr<ShellHarness> harness_;
  static inline std::unique_ptr<test::HttpServer> server_;
  static inline shell::Window window_;
  static inline fs::path folder_;
};

struct ToastCase {
  const char* language;
  const char* path;
  json answer;
  std::vector<std::string> toasts;
};

TEST_F(DownloadGuiTest, ToastsInThePageInEachLanguage) {
  const std::vector<ToastCase> cases = {
      {"en-US",
       "/files/report.txt",
       {{"value", nullptr}},
       {"Start downloading~", "Download successful, saved to download directory~"}},
      {"zh-CN",
       "/files/report.txt",
       {{"value", nullptr}},
       {"开始下载中~", "下载成功，已保存到下载目录~"}},
      {"en-GB",
       "/files/missing.txt",
       {{"error", "Download failed with HTTP status 404 Not Found"}},
       {"Start downloading~", "Download failed~"}},
      {"zh-TW",
       "/files/missing.txt",
       {{"error", "Download failed with HTTP status 404 Not Found"}},
       {"开始下载中~", "下载失败~"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.path);
    SetUp();
    json answer = page_download(
        {{"params",
          {{"url", server_->url(c.path)}, {"filename", "report.txt"}, {"language", c.language}}}});
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(toasts(), json(c.toasts));
  }
}

TEST_F(DownloadGuiTest, WebViewCookiesAndPageReachTheServer) {
  json answer = page_download({{"params",
                                {{"url", server_->url("/files/report.txt")},
                                 {"filename", "../cookies.txt"},
                                 {"language", "en"},
                                 {"user_agent", "Quillmere-GuiTest/1.0"},
                                 {"page_url", server_->url("/library/page.html?tab=2#top")}}}});
  EXPECT_EQ(answer, json({{"value", nullptr}}));

  auto requests = server_->requests_for("/files/report.txt");
  ASSERT_EQ(requests.size(), 1u);
  const std::string cookie = requests[0].header("Cookie").value_or("");
  EXPECT_NE(cookie.find("sid=secret"), std::string::npos) << cookie;  // HttpOnly
  EXPECT_NE(cookie.find("theme=dark"), std::string::npos) << cookie;
  EXPECT_EQ(requests[0].header("Referer"), server_->url("/library/page.html?tab=2"));
  EXPECT_EQ(requests[0].header("User-Agent"), "Quillmere-GuiTest/1.0");

  std::ifstream saved(folder_ / "cookies.txt");
  std::stringstream body;
  body << saved.rdbuf();
  EXPECT_EQ(body.str(), "report body");
}

// "http://127.0.0.1:P\\@localhost:Q/x" is an address on 127.0.0.1:P (the backslash ends the
// host); read another way it would send 127.0.0.1's cookies, HttpOnly ones too, to localhost:Q.
TEST_F(DownloadGuiTest, AnAddressWithABackslashKeepsItsCookiesOnItsOwnHost) {
  test::HttpServer other;
  other.route_prefix(
      "/", [](const test::HttpRequest&) { return test::HttpResponse::text(200, "other body"); });
  const std::string tricky =
      server_->origin() + "\\@localhost:" + std::to_string(other.port()) + "/x";
  const std::string own_path = "/@localhost:" + std::to_string(other.port()) + "/x";
  server_->route(own_path, test::HttpResponse::text(200, "own body"));
  server_->route("/files/hop", test::HttpResponse::redirect(302, tricky));

  for (const std::string& url : {tricky, server_->url("/files/hop")}) {
    SCOPED_TRACE(url);
    server_->clear_requests();
    json answer = page_download({{"params", {{"url", url}, {"filename", "tricky.txt"}}}});
    EXPECT_EQ(answer, json({{"value", nullptr}}));
    auto requests = server_->requests_for(own_path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].header("Cookie").value_or("").find("sid=secret"), std::string::npos);
  }
  EXPECT_TRUE(other.requests().empty()) << other.requests()[0].header("Cookie").value_or("");
}

TEST_F(DownloadGuiTest, PageUrlOfAnotherOriginGivesNoReferer) {
  json answer = page_download({{"params",
                                {{"url", server_->url("/files/report.txt")},
                                 {"filename", "other.txt"},
                                 {"page_url", "https://elsewhere.example/page"}}}});
  EXPECT_EQ(answer, json({{"value", nullptr}}));
  auto requests = server_->requests_for("/files/report.txt");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header_count("Referer"), 0u);
}

TEST_F(DownloadGuiTest, MissingParamsIsRejectedWithoutAToast) {
  json answer = page_download(json::object());
  EXPECT_EQ(answer, json({{"error", shell::invalid_args("download_file", "params",
                                                        "missing required key params")}}));
  EXPECT_EQ(toasts(), json::array());
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
