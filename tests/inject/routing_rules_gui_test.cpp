// The routing rules, the sign-in rules and the subframe forwarder in the real engine, in windows
// that the app's own window builder makes, with the page's link routing seen from what reaches
// native code: the shell's open command, the page commands, and where the page goes.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "inject/page_test_env.hpp"

namespace {

using inject_test::json;
using inject_test::PageEnvironment;
using namespace std::chrono_literals;

class RoutingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = std::make_unique<PageEnvironment>(PageEnvironment::Options{});
    // Held until the test lets it go (or a test that never does has long failed).
    env_->server().route("/slow.js", [](const test::HttpRequest&) {
      slow_script_held.wait_for(60s);
      return test::HttpResponse::text(200, "window.__slow = true;", "text/javascript");
    });
  }
  static void TearDownTestSuite() { env_.reset(); }

  void SetUp() override {
    env_->clear_launched();
    env_->take_calls();
  }
  void TearDown() override { env_->close_all(); }

  // Evaluates `function_source` (a function of one case) over every case of `cases` in the page.
  static json map_in_page(const shell::Window& window, const std::string& function_source,
                          const json& cases) {
    return env_->eval(window, "(" + json(cases).dump() + ").map(" + function_source + ")");
  }

  // Lets the page act on a click and whatever it started run its course.
  static void settle() { env_->harness().pump(400ms); }

  static inline std::unique_ptr<PageEnvironment> env_;
  static inline std::promise<void> release_slow_script;
  static inline std::shared_future<void> slow_script_held =
      release_slow_script.get_future().share();
};

TEST_F(RoutingTest, RootDomains) {
  shell::Window window = env_->open(env_->window_config(), "yarl-rules");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"web.example.co.uk", "example.co.uk"},
      {"co.uk", "co.uk"},  // only two labels
      {"a.b.example.com", "example.com"},
      {"localhost", "localhost"},
      {"", ""},
      {"WWW.Example.COM", "example.com"},
      {"example.com.", "example.com"},  // empty labels are dropped
      {"reader.github.io", "reader.github.io"},
      {"docs.reader.gitlab.io", "reader.gitlab.io"},
      {"preview.shelf.pages.dev", "shelf.pages.dev"},
      {"news.bbc.co.uk", "bbc.co.uk"},
      {"shop.example.com.au", "example.com.au"},
      {"10.0.1.10", "1.10"},  // IP addresses get no special treatment
  };
  json hosts = json::array();
  for (const auto& [host, root] : cases) hosts.push_back(host);
  json roots = map_in_page(window, "(host) => getRootDomain(host)", hosts);
  ASSERT_EQ(roots.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(roots[i], cases[i].second) << "host " << cases[i].first;
  EXPECT_EQ(env_->eval(window, "getRootDomain(undefined)"), "");
}

TEST_F(RoutingTest, InternalAddressesWithAndWithoutPattern) {
  shell::Window window = env_->open(env_->window_config(), "yarl-rules");
  struct Case {
    std::string pattern, url, base;
    bool internal;
  };
  const std::string app_only = R"(^https://app\.example\.com(/|$))";
  const std::vector<Case> cases = {
      {"", "https://docs.example.com/a", "https://app.example.com/", true},  // one site
      {"", "https://app.example.com/b", "https://app.example.com/", true},
      {"", "https://a.co.uk/", "https://b.co.uk/", false},  // two sites under co.uk
      {"", "https://other.org/", "https://app.example.com/", false},
      {"", "http://10.0.1.10/", "http://192.168.1.10/", true},  // shared root 1.10
      {"", "mailto:reader@example.com", "about:blank", true},   // both without a host
      {"", "mailto:reader@example.com", "https://app.example.com/", false},
      {"", "no address", "https://app.example.com/", false},
      {"", "https://app.example.com/", "", false},        // no base: the host test fails
      {app_only, "https://app.example.com/x", "", true},  // the pattern alone decides
      {app_only, "https://app.example.com", "https://elsewhere.net/", true},
      {app_only, "https://docs.example.com/", "https://docs.example.com/", false},
      {app_only, "https://app.example.com.evil.net/", "https://app.example.com/", false},
      {"^https://APP", "https://app.example.com/", "", false},   // case-sensitive
      {"example", "https://other.org/?from=example", "", true},  // anywhere in the address
  };
  json input = json::array();
  for (const auto& c : cases) input.push_back({c.pattern, c.url, c.base});
  json answers = map_in_page(
      window, "([pattern, url, base]) => createInternalUrlMatcher(pattern)(url, base)", input);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(answers[i], cases[i].internal)
        << "pattern '" << cases[i].pattern << "' url " << cases[i].url << " base " << cases[i].base;

  // A pattern that does not compile is reported and the host rule takes over.
  json invalid = env_->eval(window, R"((() => {
    const errors = [];
    const original = console.error;
    console.error = (...args) => errors.push(String(args[0]));
    try {
      const matcher = createInternalUrlMatcher('(');
      return {errors, sameSite: matcher('https://docs.example.com/', 'https://app.example.com/'),
              otherSite: matcher('https://other.org/', 'https://app.example.com/')};
    } finally {
      console.error = original;
    }
  })())");
  EXPECT_EQ(invalid["errors"], json({"[Yarl] Invalid internal_url_regex pattern:"}));
  EXPECT_EQ(invalid["sameSite"], true);
  EXPECT_EQ(invalid["otherSite"], false);
}

TEST_F(RoutingTest, SignInDestinations) {
  shell::Window window = env_->open(env_->window_config(), "yarl-rules");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://books.example.com/oauth/authorize?client_id=1&scope=read", true},
      {"https://books.example.com/oauth/authorize", true},
      {"https://books.example.com/login-tips", false},
      {"https://books.example.com/search?next=/login", false},  // the query takes no part
      {"https://books.example.com/page#/login", false},         // nor the fragment
      {"https://books.example.com/settings/sso/providers", false},
      {"https://books.example.com/sso/saml", true},
      {"https://books.example.com/sso/oidc/start", true},
      {"https://books.example.com/tenant/login", true},
      {"https://books.example.com/Account/SignIn", true},  // paths are compared lower-cased
      {"https://books.example.com/oauth2", true},
      {"https://books.example.com/authors", false},
      {"https://idp.example.com/saml2/acs", true},
      {"https://idp.example.com/saml/redirect-here", true},  // a prefix test
      {"https://idp.example.com/saml/other", false},
      {"https://idp.example.com/adfs/ls", true},
      {"https://idp.example.com/adfs/ls/?wa=wsignin1.0", true},
      {"https://idp.example.com/adfs/lsx", false},
      {"https://accounts.google.com/o/oauth2/v2/auth", true},
      {"https://accounts.google.com/v3/signin/identifier", true},
      {"https://accounts.google.de/", true},
      {"https://accounts.google.co.jp/", true},
      {"https://accounts.google.com.br/", true},
      {"https://accounts.google.evil.net/", false},
      {"https://login.microsoftonline.com/common/reauth", true},
      {"https://appleid.apple.com/", true},
      {"https://www.facebook.com/v19.0/dialog/oauth", true},
      {"https://facebook.com/dialog", true},
      {"https://www.facebook.com/a/b/dialog", false},
      {"https://www.example.com/v19.0/dialog/share", false},  // the dialog rule needs Facebook
      {"https://www.facebook.com/v19.0/dialog/share", true},
      {"https://acme.okta.com/app/books", true},
      {"https://okta.com/", true},
      {"https://notokta.com/", false},
      {"https://acme.onelogin.com/portal", true},
      {"/oauth/authorize", true},  // relative to the page
      {"http://[broken", false},
  };
  json urls = json::array();
  for (const auto& [url, expected] : cases) urls.push_back(url);
  json answers = map_in_page(window, "(url) => matchesAuthUrl(url)", urls);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(answers[i], cases[i].second) << cases[i].first;

  // The page globals exist on `window` too, and a match is logged.
  json logged = env_->eval(window, R"((() => {
    const lines = [];
    const original = console.log;
    console.log = (...args) => lines.push(args.map(String));
    try {
      return {link: window.isAuthLink('/sso/saml'), lines,
              same: window.matchesAuthUrl === matchesAuthUrl};
    } finally {
      console.log = original;
    }
  })())");
  EXPECT_EQ(logged["link"], true);
  EXPECT_EQ(logged["same"], true);
  EXPECT_EQ(logged["lines"],
            json::array({json::array({"[Yarl] OAuth URL detected:", "/sso/saml"})}));
}

TEST_F(RoutingTest, PopupNamesAndAddresses) {
  shell::Window window = env_->open(env_->window_config(), "yarl-rules");
  struct Case {
    json url;
    json name;
    bool popup;
  };
  const std::vector<Case> cases = {
      {"https://books.example.com/", "login", true},  // the name alone decides
      {"https://books.example.com/", "Login", false},
      {"https://books.example.com/", "AppleAuthentication", true},
      {"https://books.example.com/", "oauth2", true},
      {"https://books.example.com/", "google-auth", true},
      {"https://books.example.com/", "auth-popup", true},
      {"https://books.example.com/", "signin", true},
      {"https://books.example.com/", "panel", false},
      {"https://books.example.com/oauth/authorize", "panel", true},  // else the address decides
      {"https://books.example.com/", nullptr, false},
  };
  json input = json::array();
  for (const auto& c : cases) input.push_back({c.url, c.name});
  json answers = map_in_page(window, "([url, name]) => isAuthPopup(url, name)", input);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(answers[i], cases[i].popup) << cases[i].url << " named " << cases[i].name;

  json normalized = env_->eval(window, R"([normalizePopupUrl(undefined), normalizePopupUrl(''),
    normalizePopupUrl('   '), normalizePopupUrl(null), normalizePopupUrl(' /x '),
    typeof normalizePopupUrl(7)])");
  EXPECT_EQ(normalized,
            json({"about:blank", "about:blank", "about:blank", nullptr, " /x ", "number"}));
}

TEST_F(RoutingTest, DownloadClassificationAndFileNames) {
  shell::Window window = env_->open(env_->window_config(), "yarl-rules");
  const std::vector<std::pair<std::string, bool>> downloads = {
      {"https://books.example.com/files/book.pdf", true},
      {"https://books.example.com/files/book.EPUB", true},
      {"https://books.example.com/files/archive.tar.gz", true},
      {"https://books.example.com/files/font.woff2", true},
      {"https://books.example.com/page?download", true},  // any value, also none
      {"https://books.example.com/page?attachment=1", true},
      {"https://books.example.com/cover.png?download=1", false},  // previewable media wins
      {"https://books.example.com/download/latest", true},
      {"https://books.example.com/downloads/latest", false},
      {"https://books.example.com/data.json", false},  // usually a page
      {"https://books.example.com/app.js", false},
      {"https://books.example.com/my.folder/readme", false},  // extension "folder/readme"
      {"https://books.example.com/video.mp4", false},
      {"not an address", false},
  };
  json urls = json::array();
  for (const auto& [url, expected] : downloads) urls.push_back(url);
  json answers = map_in_page(window, "(url) => isDownloadableFile(url)", urls);
  ASSERT_EQ(answers.size(), downloads.size());
  for (std::size_t i = 0; i < downloads.size(); ++i)
    EXPECT_EQ(answers[i], downloads[i].second) << downloads[i].first;
  EXPECT_EQ(env_->eval(window, "getExtension('https://books.example.com/my.folder/readme')"),
            "folder/readme");

  // A timestamp name is "image-" and the time with ":" and "." made "-".
  const std::string stamp = R"(image-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z)";
  const std::vector<std::pair<std::string, std::string>> names = {
      {"https://books.example.com/shelf/my%20book.epub?x=1#top", "my%20book\\.epub"},
      {"https://books.example.com/shelf/cover.JPG", "cover\\.JPG"},
      {"https://books.example.com/shelf/", stamp + "\\.png"},
      {"https://books.example.com/shelf/readme", stamp + "\\.png"},
      {"https://cdn.example.com/img?format=jpeg", stamp + "\\.jpg"},
      {"https://cdn.example.com/img?format=webp", stamp + "\\.webp"},
      {"https://cdn.example.com/gif-of-the-day", stamp + "\\.gif"},
      {"data:image/svg+xml;base64,PHN2Zy8+", stamp + "\\.svg"},
      {"data:image/jpeg;base64,/9j/4AAQSkZJRg==", stamp + "\\.jpg"},
      {"data:image/png,raw", stamp + "\\.png"},
      {"data:image/webp;base64,UklGRg==", stamp + "\\.webp"},
      // Not base64: the payload may hold dots and slashes, and still names no file.
      {"data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg' width='1.5'/>",
       stamp + "\\.svg"},
      {"no address", stamp + "\\.png"},
  };
  json inputs = json::array();
  for (const auto& [url, pattern] : names) inputs.push_back(url);
  json files = map_in_page(window, "(url) => getFilenameFromUrl(url)", inputs);
  ASSERT_EQ(files.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(std::regex_match(files[i].get<std::string>(), std::regex(names[i].second)))
        << names[i].first << " gave " << files[i];
}

// Links of the main frame, clicked one at a time on a fresh page: where each one ends up.
TEST_F(RoutingTest, MainFrameLinks) {
  const std::string other = env_->other_origin() + "/inject/";
  struct Case {
    std::string id;
    std::vector<std::string> launched;  // what the shell's open command got
    std::string lands_on;               // the page afterwards (empty: unchanged)
    std::string download;               // the file name given to download_file
  };
  const std::vector<Case> cases = {
      {"external", {"https://quillmere-external.invalid/welcome"}, "", ""},
      {"external-blank", {"https://quillmere-external.invalid/blank"}, "", ""},
      {"internal", {}, env_->page("second.html"), ""},
      {"internal-new", {env_->page("second.html?new")}, "", ""},  // "_new" always leaves
      {"internal-top", {}, env_->page("second.html?top"), ""},    // other targets: the engine's
      {"signin", {}, env_->server().url("/oauth/authorize?client_id=quillmere"), ""},
      {"download", {}, "", "book.epub"},
      {"download-attr", {}, "", "notes.txt"},
      {"download-empty", {}, "", ""},  // no name: an ordinary internal link, the engine's
      {"download-blank-zip", {other + "archive.zip"}, "", ""},  // "_blank" comes first
      {"image-file", {}, other + "cover.svg", ""},  // previewable media: shown in the app
      {"script-link", {}, "", ""},
      {"fragment", {}, env_->page("links.html#section"), ""},
      {"mail", {"mailto:reader@example.com"}, "", ""},
      {"mail-cancelled", {}, "", ""},  // the page's own handler cancelled it
      {"tel", {"tel:5550100"}, "", ""},
  };
  shell::Window window = env_->open(env_->window_config(), "yarl-links");
  for (const auto& c : cases) {
    SCOPED_TRACE("link #" + c.id);
    ASSERT_TRUE(env_->navigate(window, env_->page("links.html")));
    env_->clear_launched();
    env_->take_calls();
    // A mark on this document: still there afterwards means the page did not go anywhere.
    env_->eval(window, "window.__stayed = true");
    env_->eval(window, "document.getElementById(" + json(c.id).dump() + ").click(), true");
    if (!c.lands_on.empty()) {
      EXPECT_TRUE(env_->wait_for([&] { return env_->url_of(window) == c.lands_on; }))
          << "on " << env_->url_of(window);
    }
    if (!c.launched.empty()) {
      EXPECT_TRUE(env_->wait_for([&] { return env_->launched().size() >= c.launched.size(); }));
    }
    if (!c.download.empty()) {
      EXPECT_TRUE(env_->wait_for([&] { return !env_->calls_of("download_file").empty(); }));
    }
    settle();
    EXPECT_EQ(env_->launched(), c.launched);
    if (c.lands_on.empty()) {
      EXPECT_EQ(env_->url_of(window), env_->page("links.html"));
      EXPECT_EQ(env_->eval(window, "window.__stayed === true"), true);
    }
    auto downloads = env_->calls_of("download_file");
    if (c.download.empty()) {
      EXPECT_TRUE(downloads.empty());
    } else {
      ASSERT_EQ(downloads.size(), 1u);
      const json& params = downloads[0].args["params"];
      EXPECT_EQ(params["url"],
                env_->server().url(c.id == "download" ? "/files/book.epub" : "/files/notes"));
      EXPECT_EQ(params["filename"], c.download);
      EXPECT_EQ(params["page_url"], env_->page("links.html"));
      EXPECT_EQ(params["language"], env_->eval(window, "navigator.language"));
      EXPECT_EQ(params["user_agent"], env_->eval(window, "navigator.userAgent"));
    }
    if (c.id == "script-link") {
      EXPECT_EQ(env_->eval(window, "window.__scriptLink"), true);
    }
    EXPECT_EQ(env_->app().windows().size(), 1u);
  }
}

TEST_F(RoutingTest, BlankInternalLinkStaysInPlaceWithoutNewWindows) {
  auto config = env_->window_config();
  config.new_window = false;
  shell::Window window = env_->open(config, "yarl-no-new");
  env_->eval(window, "document.getElementById('internal-blank').click(), true");
  EXPECT_TRUE(
      env_->wait_for([&] { return env_->url_of(window) == env_->page("second.html?blank"); }));
  settle();
  EXPECT_EQ(env_->app().windows().size(), 1u);
  EXPECT_TRUE(env_->launched().empty());
}

TEST_F(RoutingTest, WindowOpenInTheMainFrame) {
  auto config = env_->window_config();
  config.new_window = false;
  shell::Window window = env_->open(config, "yarl-open");

  // External: opened outside, nothing returned.
  EXPECT_EQ(env_->eval(window, "window.open('https://quillmere-external.invalid/x') === null"),
            true);
  EXPECT_TRUE(env_->wait_for([&] { return !env_->launched().empty(); }));
  EXPECT_EQ(env_->launched(), std::vector<std::string>{"https://quillmere-external.invalid/x"});

  // A fragment moves within the page.
  EXPECT_EQ(env_->eval(window, "window.open('#section') === window"), true);
  EXPECT_TRUE(env_->wait_for_page(window, "location.hash === '#section'"));

  // No address, or about:blank with a fragment: a real popup of the engine.
  for (const char* call : {"window.open()", "window.open('about:blank#x', 'two-stage')"}) {
    SCOPED_TRACE(call);
    const std::size_t before = env_->app().windows().size();
    EXPECT_EQ(env_->eval(window, std::string("(() => { const w = ") + call +
                                     "; return Boolean(w) && w !== window; })()"),
              true);
    EXPECT_TRUE(env_->wait_for([&] { return env_->app().windows().size() == before + 1; }));
  }

  // Internal without new windows: the page itself goes there and is returned.
  EXPECT_EQ(env_->eval(window, "window.open('second.html?opened', 'x') === window"), true);
  EXPECT_TRUE(
      env_->wait_for([&] { return env_->url_of(window) == env_->page("second.html?opened"); }));
  EXPECT_EQ(env_->launched().size(), 1u);
}

TEST_F(RoutingTest, WindowOpenOfAnInternalAddressWithNewWindowsOpensAnAppWindow) {
  shell::Window window = env_->open(env_->window_config(), "yarl-open-new");
  EXPECT_EQ(env_->eval(window, R"((() => {
    const popup = window.open('second.html?popup');
    return Boolean(popup) && popup !== window; })())"),
            true);
  EXPECT_TRUE(env_->wait_for([&] { return env_->app().windows().size() == 2; }));
  shell::Window popup = env_->app().windows().back();
  EXPECT_TRUE(
      env_->wait_for([&] { return env_->url_of(popup) == env_->page("second.html?popup"); }));
  EXPECT_EQ(env_->url_of(window), env_->page("links.html"));
  EXPECT_TRUE(env_->launched().empty());
}

// Apple's sign-in needs a real popup, which the engine gives it here as an app window.
TEST_F(RoutingTest, AppleSignInPopupGetsARealWindow) {
  shell::Window window = env_->open(env_->window_config(), "yarl-apple");
  EXPECT_EQ(env_->eval(window, R"((() => {
    const popup = window.open('/oauth/authorize?apple=1', 'AppleAuthentication');
    return Boolean(popup) && popup !== window; })())"),
            true);
  EXPECT_TRUE(env_->wait_for([&] { return env_->app().windows().size() == 2; }));
  EXPECT_EQ(env_->url_of(window), env_->page("links.html"));
}

// Subframes: external destinations go to the top page, which opens them outside the app. A
// frame link takes a real click or key press of the user each, so the links that go out are
// clicked for real.
TEST_F(RoutingTest, SubframeForwarding) {
  const std::string other = env_->other_origin() + "/inject/second.html";
  auto [window, screen] =
      env_->open_visible(env_->window_config("frames.html"), "yarl-frames", "Routing test");
  ASSERT_FALSE(screen.xid.empty());
  // The frame gets the focus first, as the user's click in it would give it.
  auto in_frame = [](const std::string& script) {
    return "(document.getElementById('child').focus(), "
           "document.getElementById('child').contentWindow.eval(" +
           json(script).dump() + "))";
  };
  // A real click on an element of the frame, or on the frame's empty lower right corner.
  auto click_in_frame = [&, window = window, screen = screen](const std::string& selector) {
    json point = env_->eval(window, R"(((selector) => {
      const frame = document.getElementById('child');
      const outer = frame.getBoundingClientRect();
      const inner = selector ?
          frame.contentDocument.querySelector(selector).getBoundingClientRect() :
          {left: outer.width - 30, top: outer.height - 30, width: 0, height: 0};
      return [Math.round(outer.left + frame.clientLeft + inner.left + inner.width / 2),
              Math.round(outer.top + frame.clientTop + inner.top + inner.height / 2)];
    })()" + json(selector).dump() + ")");
    env_->click_at(screen, point[0].get<int>(), point[1].get<int>());
  };
  auto frame_url = [&, window = window] { return env_->eval(window, in_frame("location.href")); };
  const json frame_page = env_->page("frame.html");
  ASSERT_EQ(frame_url(), frame_page);

  // No target: forwarded, and the frame stays where it is.
  click_in_frame("#ext-none");
  EXPECT_TRUE(env_->wait_for([&] { return !env_->launched().empty(); }));
  settle();
  EXPECT_EQ(env_->launched(), std::vector<std::string>{other + "?none"});
  EXPECT_EQ(frame_url(), frame_page);

  // "_blank": forwarded too; a mail link through the protocol listener.
  env_->clear_launched();
  click_in_frame("#ext-blank");
  EXPECT_TRUE(env_->wait_for([&] { return !env_->launched().empty(); }));
  click_in_frame("#mail");
  EXPECT_TRUE(env_->wait_for([&] { return env_->launched().size() >= 2; }));
  settle();
  EXPECT_EQ(env_->launched(),
            (std::vector<std::string>{other + "?blank", "mailto:frame@example.com"}));
  EXPECT_EQ(env_->app().windows().size(), 1u);

  // Internal and sign-in destinations keep the engine's behaviour inside the frame.
  env_->clear_launched();
  env_->eval(window, in_frame("document.getElementById('signin').click(), true"));
  // The frame went to the other site's sign-in page, so it is no longer readable from here.
  EXPECT_TRUE(env_->wait_for_page(window, R"((() => {
    try { return document.getElementById('child').contentWindow.location.href.includes('frame=1'); }
    catch (e) { return e.name === 'SecurityError'; } })())"));
  settle();
  EXPECT_TRUE(env_->launched().empty());

  // window.open in the frame, as its handler of the user's click calls it: no name forwards and
  // returns null; a named target opens natively.
  ASSERT_TRUE(env_->navigate(window, env_->page("frames.html")));
  env_->clear_launched();
  click_in_frame("");
  EXPECT_EQ(env_->eval(window, in_frame("window.open(otherPage + '?opened') === null")), true);
  EXPECT_TRUE(env_->wait_for([&] { return !env_->launched().empty(); }));
  EXPECT_EQ(env_->launched(), std::vector<std::string>{other + "?opened"});
  EXPECT_EQ(env_->eval(window, in_frame("Boolean(window.open(otherPage + '?named', 'panel'))")),
            true);
  EXPECT_TRUE(env_->wait_for_page(
      window, "window.__loaded.includes(" + json(other + "?named").dump() + ")"));
  settle();
  EXPECT_EQ(env_->launched().size(), 1u);
  EXPECT_EQ(frame_url(), frame_page);

  // A named target: the named frame navigates, nothing is forwarded.
  env_->clear_launched();
  env_->eval(window, in_frame("document.getElementById('ext-panel').click(), true"));
  EXPECT_TRUE(env_->wait_for_page(
      window, "window.__loaded.includes(" + json(other + "?panel").dump() + ")"));
  settle();
  EXPECT_TRUE(env_->launched().empty());

  // "_top": left alone, so the top page itself goes there.
  env_->eval(window, in_frame("document.getElementById('ext-top').click(), true"));
  EXPECT_TRUE(env_->wait_for([&] { return env_->url_of(window) == other + "?top"; }));
  settle();
  EXPECT_TRUE(env_->launched().empty());
}

TEST_F(RoutingTest, ForcedInternalNavigationRoutesNothingOutside) {
  const std::string other = env_->other_origin() + "/inject/second.html";
  auto config = env_->window_config("frames.html");
  config.force_internal_navigation = true;
  shell::Window window = env_->open(config, "yarl-forced");
  auto in_frame = [](const std::string& script) {
    return "document.getElementById('child').contentWindow.eval(" + json(script).dump() + ")";
  };

  // In a subframe: window.open gets the engine's popup, and the frame navigates itself.
  EXPECT_EQ(env_->eval(window, in_frame("Boolean(window.open(otherPage + '?opened'))")), true);
  env_->eval(window, in_frame("document.getElementById('ext-none').click(), true"));
  EXPECT_TRUE(env_->wait_for_page(
      window, "window.__loaded.includes(" + json(other + "?none").dump() + ")"));

  // In the main frame: external links, "_blank" ones too, navigate in place.
  ASSERT_TRUE(env_->navigate(window, env_->page("links.html")));
  env_->eval(window, "document.getElementById('external-local-blank').click(), true");
  EXPECT_TRUE(env_->wait_for([&] { return env_->url_of(window) == other + "?external-blank"; }));
  ASSERT_TRUE(env_->navigate(window, env_->page("links.html")));
  env_->eval(window, "document.getElementById('external-local').click(), true");
  EXPECT_TRUE(env_->wait_for([&] { return env_->url_of(window) == other + "?external"; }));
  ASSERT_TRUE(env_->navigate(window, env_->page("links.html")));
  env_->eval(window, "document.getElementById('mail').click(), true");
  EXPECT_EQ(env_->eval(window, "window.open(" + json(other + "?popup").dump() + ") !== null"),
            true);
  settle();
  EXPECT_TRUE(env_->launched().empty());
}

TEST_F(RoutingTest, PatternDecidesWhatIsInternal) {
  auto config = env_->window_config();
  // Only the links page itself is internal: its sibling pages on the same host are not.
  config.internal_url_regex =
      "^" + std::regex_replace(env_->page("links"), std::regex(R"([.])"), R"(\.)");
  shell::Window window = env_->open(config, "yarl-pattern");
  env_->eval(window, "document.getElementById('internal').click(), true");
  EXPECT_TRUE(env_->wait_for([&] { return !env_->launched().empty(); }));
  settle();
  EXPECT_EQ(env_->launched(), std::vector<std::string>{env_->page("second.html")});
  EXPECT_EQ(env_->url_of(window), env_->page("links.html"));
}

// Frame links that frames post on their own while the top page is still loading, with no click
// of the user, achieve nothing (this harness's page evaluations lend the page an activation, but
// a frame link also takes a real click or key press, which they never give).
TEST_F(RoutingTest, FrameLinksWithoutTheUsersClickAchieveNothing) {
  // The page's parser waits for a script that the server holds until the frames' links have come,
  // so that they come while the page is still loading, however slow the machine.
  shell::Window window = env_->open(env_->window_config("early.html"), "yarl-early", std::nullopt,
                                    /*visible=*/false, /*wait_for_load=*/false);
  EXPECT_TRUE(env_->wait_for_page(window, "(window.__beforeReady || []).length >= 6"))
      << "the frame links did not arrive before the page was ready";
  release_slow_script.set_value();
  ASSERT_TRUE(env_->wait_for_page(window, "document.readyState === 'complete'"));
  env_->harness().pump(1s);
  EXPECT_TRUE(env_->launched().empty());
  json early = env_->eval(window, "window.__beforeReady");
  EXPECT_GE(early.size(), 6u) << "the frame links did not arrive before the page was ready";

  // The page's own window is no frame of itself.
  env_->clear_launched();
  env_->eval(window, "window.postMessage({type: 'yarl:frame-external-link', url: " +
                         json(env_->other_origin() + "/x").dump() + "}, '*'), true");
  settle();
  EXPECT_TRUE(env_->launched().empty());
}

}  // namespace
