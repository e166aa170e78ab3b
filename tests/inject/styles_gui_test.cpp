// The style injector and the page styles in the real engine, in windows that the app's own window
// builder makes: style injection under a content security policy that blocks inline styles, and
// the per-site rules on pages served under the sites' own host names (the window's proxy is the
// fixture server, which answers for every host).
#include <gtest/gtest.h>

#include "inject/page_test_env.hpp"

namespace {

using inject_test::json;
using inject_test::PageEnvironment;
using namespace std::chrono_literals;

constexpr const char* STRICT_POLICY = "default-src 'self'; script-src 'self' 'unsafe-inline'";

// A page that adopted a sheet of its own before any injection.
constexpr const char* STYLED_PAGE = R"(<!doctype html><html><head><title>Styled</title>
<script>
window.pageSheet = new CSSStyleSheet();
window.pageSheet.replaceSync('p { margin: 3px; }');
document.adoptedStyleSheets = [window.pageSheet];
</script></head><body><p id="text">text</p></body></html>)";

// What a site's page holds: the parts the site rules hide, a header and the main column.
constexpr const char* SITE_PAGE = R"(<!doctype html><html><head><title>Site</title></head>
<body><div id="app"><div><div><header id="header">header</header></div></div></div>
<div class="ad" id="ad">advert</div><main id="main">main</main><footer id="footer">footer</footer>
</body></html>)";

constexpr const char* MAC_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/26.0 Safari/605.1.15";

constexpr const char* LINUX_USER_AGENT =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/26.0 "
    "Safari/605.1.15";

class StylesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = std::make_unique<PageEnvironment>(PageEnvironment::Options{});
    auto page = [](const char* body, const char* policy) {
      auto response = test::HttpResponse::text(200, body, "text/html; charset=utf-8");
      if (policy) response.headers.emplace_back("Content-Security-Policy", policy);
      return response;
    };
    env_->server().route("/strict.html", page(STYLED_PAGE, STRICT_POLICY));
    env_->server().route("/open.html", page(STYLED_PAGE, nullptr));
    // Asked through the proxy, the request line carries the whole address.
    env_->server().route_prefix("http://", [](const test::HttpRequest&) {
      return test::HttpResponse::text(200, SITE_PAGE, "text/html; charset=utf-8");
    });
  }
  static void TearDownTestSuite() { env_.reset(); }
  void TearDown() override { env_->close_all(); }

  // Counts of adopted sheets are read once every injected script has added its own: the
  // fullscreen bridge waits for the head and the shell's page API, and on a small page that can
  // be after the load has finished.
  static shell::Window open_page(const std::string& path, const std::string& label) {
    shell::Window window = env_->open(env_->window_config(), label, env_->server().url(path));
    EXPECT_TRUE(env_->wait_for_page(
        window, "Object.getOwnPropertyDescriptor(document, 'fullscreenElement')"))
        << "the fullscreen bridge did not install";
    return window;
  }

  // A window whose every address is answered by the fixture server.
  static shell::Window open_site(app::config::YarlConfig config, const std::string& label,
                                 const std::string& url) {
    config.proxy_url = env_->server().origin();
    return env_->open(config, label, url);
  }

  static json eval(const shell::Window& window, const std::string& expression) {
    return env_->eval(window, expression);
  }

  static inline std::unique_ptr<PageEnvironment> env_;
};

// What an injection left: whether it came back as a sheet or an element, and where it is.
constexpr const char* DESCRIBE = R"((result, id) => ({
  kind: result instanceof CSSStyleSheet ? 'sheet' : result instanceof HTMLStyleElement ? 'element' : String(result),
  adopted: document.adoptedStyleSheets.indexOf(result),
  adoptedCount: document.adoptedStyleSheets.length,
  element: !!document.getElementById(id),
  elementHasSheet: !!(document.getElementById(id) && document.getElementById(id).sheet),
}))";

TEST_F(StylesTest, BlockedInlineStyleFallsBackToOneAdoptedSheetPerId) {
  shell::Window window = open_page("/strict.html", "yarl-strict");
  // The policy does block what the page itself would add.
  EXPECT_EQ(eval(window, R"((() => { const s = document.createElement('style');
      s.textContent = 'p {}'; document.head.appendChild(s); return s.sheet === null; })())"),
            true);

  // The page styles went the same way already.
  EXPECT_EQ(eval(window, "!document.getElementById('yarl-content-style')"), true);
  const int before = eval(window, "document.adoptedStyleSheets.length");
  json first = eval(window, std::string("((describe) => { window.first = __YARL_INJECT_STYLE__("
                                        "'#text { color: rgb(1, 2, 3); }', 'yarl-test-style');"
                                        " return describe(window.first, 'yarl-test-style'); })(") +
                                DESCRIBE + ")");
  EXPECT_EQ(first, json({{"kind", "sheet"},
                         {"adopted", before},
                         {"adoptedCount", before + 1},
                         {"element", false},
                         {"elementHasSheet", false}}))
      << "the fallback sheet comes after all adopted ones and no element is left";
  EXPECT_EQ(eval(window, "document.adoptedStyleSheets[0] === window.pageSheet"), true);
  EXPECT_EQ(eval(window, "getComputedStyle(document.getElementById('text')).color"),
            "rgb(1, 2, 3)");

  // The same id again: the same sheet, the new text not applied.
  EXPECT_EQ(eval(window, R"((() => {
      const again = __YARL_INJECT_STYLE__('#text { color: rgb(9, 9, 9); }', 'yarl-test-style');
      return [again === window.first, document.adoptedStyleSheets.length,
              getComputedStyle(document.getElementById('text')).color];
    })())"),
            json({true, before + 1, "rgb(1, 2, 3)"}));

  // Without an id every call adds a sheet.
  EXPECT_EQ(eval(window, R"((() => {
      const a = __YARL_INJECT_STYLE__('#text { padding: 1px; }');
      const b = __YARL_INJECT_STYLE__('#text { padding: 1px; }');
      return [a instanceof CSSStyleSheet, a !== b, document.adoptedStyleSheets.length];
    })())"),
            json({true, true, before + 3}));

  // Once the page drops the sheet, the style is injected again.
  EXPECT_EQ(eval(window, R"((() => {
      document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== window.first);
      const again = __YARL_INJECT_STYLE__('#text { color: rgb(4, 5, 6); }', 'yarl-test-style');
      return [again instanceof CSSStyleSheet, again !== window.first,
              document.adoptedStyleSheets.indexOf(again) === document.adoptedStyleSheets.length - 1,
              getComputedStyle(document.getElementById('text')).color];
    })())"),
            json({true, true, true, "rgb(4, 5, 6)"}));

  // A second installation of the injector leaves the first one in place.
  EXPECT_EQ(eval(window, R"((() => {
      const installed = window.__YARL_INJECT_STYLE__;
      const again = __YARL_INJECT_STYLE__('#text { color: rgb(7, 7, 7); }', 'yarl-test-style');
      return installed === window.__YARL_INJECT_STYLE__ && again !== window.first;
    })())"),
            true);
}

TEST_F(StylesTest, AnImportRuleKeepsTheBlockedElement) {
  shell::Window window = open_page("/strict.html", "yarl-import");
  struct Case {
    const char* css;
    const char* kind;  // what comes back under the policy
  };
  const Case cases[] = {
      {"@import url(a.css); p { color: red; }", "element"},
      {"@IMPORT url(a.css);", "element"},
      {"@ImPoRt 'a.css';", "element"},
      {"@imp\\6f rt url(a.css);", "element"},     // hexadecimal escape with its space
      {"@\\69mport url(a.css);", "element"},      // escaped first letter
      {"@\\000069mport url(a.css);", "element"},  // six digits
      {"@imp\\ort url(a.css);", "element"},       // a letter escaped as itself
      {"p {} /* c */ @import url(a.css);", "element"},
      {"/* @import url(a.css); */ p { color: red; }", "sheet"},
      {"p::after { content: '@import url(a.css)'; }", "sheet"},
      {"p::after { content: \"\\\"@import\"; }", "sheet"},  // escaped quote inside a string
      {"p::after { content: 'it\\'s @import'; }", "sheet"},
      {"\\@import url(a.css);", "sheet"},  // an escaped at sign starts no keyword
      {"@importx url(a.css);", "sheet"},
      {"@imports url(a.css);", "sheet"},
      {"@media screen { p { color: red; } }", "sheet"},
      {"@\\0mport url(a.css);", "sheet"},  // a zero escape is U+FFFD
      {"p { color: red; } /* @import never closed", "sheet"},
  };
  json css = json::array();
  for (const auto& c : cases) css.push_back(c.css);
  json results = eval(window, "(" + css.dump() + ").map((css, i) => (" + DESCRIBE +
                                  ")(__YARL_INJECT_STYLE__(css, 'yarl-import-' + i), "
                                  "'yarl-import-' + i))");
  ASSERT_TRUE(results.is_array());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].css);
    const json& r = results[i];
    EXPECT_EQ(r["kind"], cases[i].kind);
    if (std::string(cases[i].kind) == "element") {
      EXPECT_EQ(r["element"], true) << "the blocked element stays in the document";
      EXPECT_EQ(r["elementHasSheet"], false);
      EXPECT_EQ(r["adopted"], -1);
    } else {
      EXPECT_EQ(r["element"], false);
      EXPECT_GE(r["adopted"].get<int>(), 1);
    }
  }
}

TEST_F(StylesTest, AllowedInlineStyleIsAnElementAddedOncePerId) {
  shell::Window window = open_page("/open.html", "yarl-open");
  EXPECT_EQ(eval(window, R"((() => {
      const first = __YARL_INJECT_STYLE__('#text { color: rgb(1, 2, 3); }', 'yarl-x');
      const again = __YARL_INJECT_STYLE__('#text { color: rgb(9, 9, 9); }', 'yarl-x');
      const a = __YARL_INJECT_STYLE__('#text { padding: 1px; }');
      const b = __YARL_INJECT_STYLE__('#text { padding: 1px; }');
      return {
        element: first instanceof HTMLStyleElement && first.parentNode === document.head,
        hasSheet: !!first.sheet,
        same: again === first,
        text: first.textContent.includes('rgb(1, 2, 3)'),
        color: getComputedStyle(document.getElementById('text')).color,
        unnamed: a !== b && a instanceof HTMLStyleElement && !a.id,
        adopted: document.adoptedStyleSheets.length,
      };
    })())"),
            json({{"element", true},
                  {"hasSheet", true},
                  {"same", true},
                  {"text", true},
                  {"color", "rgb(1, 2, 3)"},
                  {"unnamed", true},
                  {"adopted", 1}}));
}

// The styles the page script left for the page's host: the texts under both ids, and whether the
// site's parts show.
constexpr const char* PAGE_STYLES = R"((() => {
  const text = (id) => { const e = document.getElementById(id); return e ? e.textContent : null; };
  const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
  return {content: text('yarl-content-style'), top: text('yarl-top-padding-style'),
          footer: shown('footer'), ad: shown('ad'), main: shown('main')};
})())";

constexpr const char* SCROLLBAR_RULE = "html::-webkit-scrollbar { display: none !important; }";

TEST_F(StylesTest, ShippedLookHoldsTheScrollbarRuleAlone) {
  shell::Window window = open_page("/open.html", "yarl-shipped");
  ASSERT_TRUE(env_->wait_for_page(window, "document.getElementById('yarl-content-style')"));
  json styles = eval(window, R"([document.getElementById('yarl-content-style').textContent,
      !!document.getElementById('yarl-top-padding-style'),
      !!document.getElementById('yarl-top-dom')])");
  EXPECT_EQ(styles[0], std::string(SCROLLBAR_RULE) + "\n") << "no row is for this site";
  EXPECT_EQ(styles[1], false);
  EXPECT_EQ(styles[2], false);
}

TEST_F(StylesTest, SiteRulesApplyToTheSiteAndItsSubdomainsOnly) {
  struct Case {
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"http://monkeytype.com/", true},
      {"http://www.monkeytype.com/test", true},
      {"http://a.b.monkeytype.com/", true},
      {"http://notmonkeytype.com/", false},       // ends with the name, no dot before it
      {"http://monkeytype.com.example/", false},  // only begins with it
      {"http://typing.example/", false},
  };
  shell::Window window;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (!window.valid()) {
      window = open_site(env_->app_config(env_->window_config()), "yarl-site", c.url);
    } else {
      ASSERT_TRUE(env_->navigate(window, c.url));
    }
    ASSERT_TRUE(env_->wait_for_page(window, "document.getElementById('yarl-content-style')"));
    json styles = eval(window, PAGE_STYLES);
    const std::string content = styles["content"];
    EXPECT_TRUE(content.starts_with(SCROLLBAR_RULE)) << content;
    EXPECT_EQ(content.find("#ad-result-wrapper") != std::string::npos, c.matches) << content;
    EXPECT_EQ(styles["footer"], !c.matches);
    EXPECT_EQ(styles["ad"], !c.matches);
    EXPECT_EQ(styles["main"], true);
    EXPECT_TRUE(styles["top"].is_null()) << "no immersive header, no top style";
  }
}

TEST_F(StylesTest, ImmersiveHeaderGetsTheDragStripAndOnMacOnlyTheSiteOffsets) {
  auto w = env_->window_config();
  w.hide_window_decorations = true;
  w.hide_title_bar = true;  // whichever the platform text makes the header immersive
  struct Case {
    const char* user_agent;
    bool site_offsets;
  };
  const Case cases[] = {{LINUX_USER_AGENT, false}, {MAC_USER_AGENT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_agent);
    auto config = env_->app_config(w);
    config.user_agent.linux = c.user_agent;
    // A host the engine's own site quirks leave alone: some hosts get a Mac user agent there.
    shell::Window window = open_site(config, "yarl-immersive", "http://claude.ai/");
    ASSERT_TRUE(env_->wait_for_page(window, "document.getElementById('yarl-top-padding-style')"));
    json styles = eval(window, PAGE_STYLES);
    const std::string top = styles["top"];
    EXPECT_NE(top.find("#yarl-top-dom {"), std::string::npos) << top;
    EXPECT_EQ(top.find("nav[aria-label=\"Sidebar\"]") != std::string::npos, c.site_offsets)
        << eval(window, "navigator.userAgent");
    EXPECT_EQ(styles["content"], std::string(SCROLLBAR_RULE) + "\n")
        << "the row has no content rule";

    ASSERT_TRUE(env_->wait_for_page(window, "document.getElementById('yarl-top-dom')"));
    EXPECT_EQ(eval(window, R"((() => {
        const s = getComputedStyle(document.getElementById('yarl-top-dom'));
        return [s.position, s.top, s.height, s.zIndex, s.cursor, s.webkitUserSelect,
                s.backgroundColor];
      })())"),
              json({"fixed", "0px", "20px", "99999", "grab", "none", "rgba(0, 0, 0, 0)"}));
    (void)window.destroy();
    env_->harness().pump(100ms);
  }
}

}  // namespace
