// The find panel in the real engine: opened and driven with real keys through the application
// menu, its matches, counts and highlights, live updates, the mark fallback and odd queries.
#include <gtest/gtest.h>

#include <chrono>

#include "inject/page_test_env.hpp"
#include "inject/scripts.hpp"

namespace {

using inject_test::json;
using inject_test::PageEnvironment;
using namespace std::chrono_literals;

class FindPanel : public ::testing::Test {
 protected:
  // The last argument true builds the menu with find switched on.
  // DisabledFindLeavesTheKeysToThePage rebuilds it with false and then with true again at its end,
  // so the other tests keep this menu.
  static void SetUpTestSuite() {
    env_ = std::make_unique<PageEnvironment>(PageEnvironment::Options{});
    ASSERT_TRUE(app_lib::build_app_menu(env_->app(), false, true));
  }
  static void TearDownTestSuite() { env_.reset(); }
  void TearDown() override { env_->close_all(); }

  // A window on find.html; enable_find false serves the test that checks the panel is left out.
  static app::config::WindowConfig find_config(bool enable_find = true) {
    auto config = env_->window_config("find.html");
    config.enable_find = enable_find;
    return config;
  }

  // Opens the window on screen, so xdotool keys and clicks can reach it through the returned
  // Screen; tests assert that its xid is not empty before relying on it.
  static std::pair<shell::Window, PageEnvironment::Screen> open_visible(
      app::config::WindowConfig config, const std::string& label) {
    return env_->open_visible(std::move(config), label, "Find test");
  }

  // The panel's state object, whose fields (enabled, isOpen, query, matchCount, activeIndex,
  // truncated) appear in full in DisabledFindLeavesTheKeysToThePage.
  static json state(const shell::Window& window) {
    return env_->eval(window, "window.yarlFind.getState()");
  }
  // Optional chaining yields undefined when no panel exists yet, which arrives as a non-string, so
  // the helper returns an empty string instead of failing.
  static std::string counter(const shell::Window& window) {
    json text = env_->eval(
        window, "document.querySelector('#yarl-find-panel [data-yarl-find-counter]')?.textContent");
    return text.is_string() ? text.get<std::string>() : "";
  }
  // json::dump turns the expected text into a quoted, escaped JavaScript string literal for the
  // comparison; the wait gives up after 30 seconds.
  static bool counter_is(const shell::Window& window, const std::string& expected) {
    return env_->wait_for_page(
        window,
        "document.querySelector('#yarl-find-panel [data-yarl-find-counter]')?.textContent === " +
            json(expected).dump(),
        30s);
  }
  // Waits until the panel has searched for all of the typed `query` and counts `expected`. The
  // counter alone can show the same count for a part of the query that was searched while the
  // keys were still coming, slowly on a loaded machine.
  static bool searched(const shell::Window& window, const std::string& query,
                       const std::string& expected) {
    // The query is checked first: once it equals the whole typed text, a counter that matches
    // belongs to that search and not to an earlier prefix.
    return env_->wait_for_page(window,
                               "window.yarlFind.getState().query === " + json(query).dump()) &&
           counter_is(window, expected);
  }
  // The text of the active match, read from the highlight the page paints.
  static json active_text(const shell::Window& window) {
    // Returns [id of the text node's parent, start offset in that text node, matched text], for
    // example [fruit, 0, Apple], or null when there is no active highlight; only the highlight's
    // first range is read.
    return env_->eval(window, R"((() => {
      const h = CSS.highlights.get('yarl-find-active');
      if (!h) return null;
      const [range] = [...h];
      return [range.startContainer.parentElement.id, range.startOffset, String(range)]; })())");
  }

  // Where the active match is, from the highlight or the mark the page paints: the id of the
  // element that holds it and its offset in that element's text.
  static json active_place(const shell::Window& window) {
    // The offset counts from the start of the parent element, not of the text node, so it reads
    // the same whether the match is a highlight range or a mark element that splits the text; for
    // a mark the range ends where the mark starts. For example, the second note in NOTE FIVE and
    // note six gives offset 14.
    return env_->eval(window, R"((() => {
      const h = CSS.highlights.get('yarl-find-active');
      const [node, offset] = h && h.size ?
          [[...h][0].startContainer, [...h][0].startOffset] :
          [document.querySelector('mark[data-yarl-find-active]'), 0];
      if (!node) return null;
      const before = document.createRange();
      before.setStart(node.parentElement, 0);
      before.setEnd(node, offset);
      return [node.parentElement.id, String(before).length]; })())");
  }
  // Waits until the page has changed and the panel has searched it again (new highlights or new
  // marks), twice over.
  static bool searched_again(const shell::Window& window) {
    // Each round records the current match highlight and first mark, then waits up to 30 seconds
    // for a different highlight object or for that mark to leave the document, which is what a new
    // search produces. With marks the highlight stays undefined; with highlights there is no mark.
    // Passing needs two such changes in a row.
    for (int i = 0; i < 2; ++i) {
      env_->eval(window,
                 "window.__yarlTestSeen = [CSS.highlights.get('yarl-find-match'),"
                 " document.querySelector('mark[data-yarl-find]')], true");
      if (!env_->wait_for_page(window,
                               "CSS.highlights.get('yarl-find-match') !== window.__yarlTestSeen[0]"
                               " || (window.__yarlTestSeen[1] && "
                               "!window.__yarlTestSeen[1].isConnected)",
                               30s))
        return false;
    }
    return true;
  }
  // The page whose clock changes every 250 ms, opened fresh with the panel searching "note" as
  // typed, custom highlights or marks painting the matches.
  static bool search_changing_page(const shell::Window& window,
                                   const PageEnvironment::Screen& screen, bool marks) {
    // Navigating first gives every case a fresh page, with the panel closed and the original text.
    if (!env_->navigate(window, env_->page("find-changing.html"))) return false;
    // Removing window.Highlight before the panel first searches makes it paint mark elements
    // instead of custom highlights.
    if (marks) env_->eval(window, "window.Highlight = undefined, true");
    // The click gives the page keyboard focus, so the Ctrl+F sent by xdotool reaches this window.
    if (!env_->click(window, screen, "#pad")) return false;
    env_->key(screen, "ctrl+f");
    if (!env_->wait_for_page(
            window, "document.activeElement === document.querySelector('#yarl-find-panel input')"))
      return false;
    env_->run("xdotool type --delay 20 note");
    // The changing page holds six matches of note, and a fresh query starts at the first.
    return searched(window, "note", "1/6");
  }

  // Static inline, so the suite-level hooks and the static helpers share one environment without a
  // definition outside the class.
  static inline std::unique_ptr<PageEnvironment> env_;
};

// The other tests expect custom highlights by default and get marks only by removing
// window.Highlight, so the engine must offer both the CSS highlight registry and the Highlight
// constructor.
TEST_F(FindPanel, TheEngineHasCustomHighlights) {
  shell::Window window = env_->open(find_config(), "yarl");
  EXPECT_EQ(env_->eval(window, "typeof CSS.highlights === 'object' && typeof Highlight"),
            "function");
}

TEST_F(FindPanel, KeysOpenFindStepAndClose) {
  auto [window, screen] = open_visible(find_config(), "yarl");
  ASSERT_FALSE(screen.xid.empty());
  // Focuses the page so the key presses below reach it.
  ASSERT_TRUE(env_->click(window, screen, "#pad"));

  env_->key(screen, "ctrl+f");
  ASSERT_TRUE(env_->wait_for_page(
      window, "document.activeElement === document.querySelector('#yarl-find-panel input')"));
  EXPECT_EQ(env_->eval(window, "document.getElementById('yarl-find-panel').dataset.visible"),
            "true");
  // An open panel with no query shows 0/0.
  EXPECT_EQ(counter(window), "0/0");
  env_->run("xdotool type --delay 20 apple");
  // apple matches three times regardless of letter case; the first, Apple at offset 0 in #fruit,
  // becomes active.
  ASSERT_TRUE(searched(window, "apple", "1/3"));
  EXPECT_EQ(active_text(window), json({"fruit", 0, "Apple"}));
  EXPECT_EQ(env_->eval(window, "CSS.highlights.get('yarl-find-match').size"), 3);

  struct Step {
    std::string keys, counter;
    int offset;
  };
  // Ctrl+G and Return step forward, Ctrl+Shift+G and Shift+Return step back, each wrapping at the
  // ends (3/3 forward gives 1/3, 1/3 back gives 3/3); offset is where the active match starts in
  // its text node: 0, 11 or 29.
  for (const Step& s : {Step{"ctrl+g", "2/3", 11}, Step{"ctrl+g", "3/3", 29},
                        Step{"ctrl+g", "1/3", 0}, Step{"ctrl+shift+g", "3/3", 29},
                        Step{"Return", "1/3", 0}, Step{"shift+Return", "3/3", 29}}) {
    SCOPED_TRACE(s.keys);
    env_->key(screen, s.keys);
    ASSERT_TRUE(counter_is(window, s.counter)) << counter(window);
    EXPECT_EQ(active_text(window)[1], s.offset);
  }

  // Escape closes the panel: the visible flag leaves its dataset (read back as null), both
  // highlights are deleted and the counter returns to 0/0.
  env_->key(screen, "Escape");
  ASSERT_TRUE(env_->wait_for_page(window, "!window.yarlFind.getState().isOpen"));
  EXPECT_EQ(env_->eval(window, "document.getElementById('yarl-find-panel').dataset.visible"),
            nullptr);
  EXPECT_EQ(env_->eval(window,
                       "CSS.highlights.has('yarl-find-match') ||"
                       " CSS.highlights.has('yarl-find-active')"),
            false);
  EXPECT_EQ(counter(window), "0/0");

  // Opening again searches the kept text and starts at the first match.
  env_->key(screen, "ctrl+f");
  EXPECT_TRUE(counter_is(window, "1/3"));
  EXPECT_EQ(state(window)["query"], "apple");
}

// What the panel is made of, and its buttons under real clicks.
TEST_F(FindPanel, ThePanelAndItsButtons) {
  auto [window, screen] = open_visible(find_config(), "yarl");
  ASSERT_FALSE(screen.xid.empty());
  // Opens and searches through the page API, so the structure can be read without typing.
  env_->eval(window, "window.yarlFind.open(), window.yarlFind.search('apple'), true");
  // One row per element: the panel's tag, id, role, label, parent and fixed position 14px from the
  // top and right; then, in child order, the input (search type, autocomplete off, no spellcheck),
  // the counter, the three buttons with text, title and label, and the empty status line.
  const json expected = {
      {"div", "yarl-find-panel", "search", "Find in page", "body", "fixed", "14px", "14px"},
      {"input", "search", "off", false, "Find", "Find in page"},
      {"span", "counter", "1/3"},
      {"button", "<", "Find Previous", "Find Previous"},
      {"button", ">", "Find Next", "Find Next"},
      {"button", "x", "Close Find", "Close Find"},
      {"span", "status", ""},
  };
  EXPECT_EQ(env_->eval(window, R"((() => {
    const panel = document.getElementById('yarl-find-panel');
    const style = getComputedStyle(panel);
    const out = [[panel.localName, panel.id, panel.getAttribute('role'),
                  panel.getAttribute('aria-label'), panel.parentElement.localName, style.position,
                  style.top, style.right]];
    for (const e of panel.children) {
      if (e.localName === 'input')
        out.push([e.localName, e.type, e.getAttribute('autocomplete'), e.spellcheck, e.placeholder,
                  e.getAttribute('aria-label')]);
      else if (e.localName === 'button')
        out.push([e.localName, e.textContent, e.title, e.getAttribute('aria-label')]);
      else
        out.push([e.localName, e.hasAttribute('data-yarl-find-counter') ? 'counter' :
                  e.hasAttribute('data-yarl-find-status') ? 'status' : '?', e.textContent]);
    }
    return out; })())"),
            expected);
  // Exactly one style element comes with the panel.
  EXPECT_EQ(env_->eval(window, "document.querySelectorAll('#yarl-find-style').length"), 1);

  struct Step {
    std::string button, counter;
  };
  // Buttons are clicked by title, and both wraps occur: Previous from 1/3 goes to 3/3, and Next
  // from 3/3 back to 1/3.
  for (const Step& s : {Step{"Find Next", "2/3"}, Step{"Find Previous", "1/3"},
                        Step{"Find Previous", "3/3"}, Step{"Find Next", "1/3"}}) {
    SCOPED_TRACE(s.button + " to " + s.counter);
    ASSERT_TRUE(env_->click(window, screen, "#yarl-find-panel button[title='" + s.button + "']"));
    EXPECT_TRUE(counter_is(window, s.counter)) << counter(window);
  }
  // Closing hides the panel with display none instead of removing it, and reopening later finds
  // one panel and one style.
  ASSERT_TRUE(env_->click(window, screen, "#yarl-find-panel button[title='Close Find']"));
  EXPECT_TRUE(env_->wait_for_page(window, "!window.yarlFind.getState().isOpen"));
  EXPECT_EQ(env_->eval(window,
                       "getComputedStyle(document.getElementById('yarl-find-panel'))"
                       ".display"),
            "none");
  // Made once: opening again reuses the panel and its style.
  env_->eval(window, "window.yarlFind.open(), true");
  EXPECT_EQ(env_->eval(window,
                       "[document.querySelectorAll('#yarl-find-panel').length,"
                       " document.querySelectorAll('#yarl-find-style').length]"),
            json({1, 1}));
}

// A step taken before the typed text's search ran searches first, then moves on.
TEST_F(FindPanel, AStepBeforeTheSearchRanSearchesFirst) {
  // Visible: the engine slows the timers of a hidden page down.
  auto [window, screen] = open_visible(find_config(), "yarl");
  ASSERT_FALSE(screen.xid.empty());
  struct Case {
    std::string step;
    int active;
  };
  // Each case clears the query, puts apple in the input with an input event, which only schedules
  // a search, and steps in the same script. next gives active 1 (from 0), and previous wraps from
  // 0 to 2 of the three matches.
  for (const Case& c : {Case{"next", 1}, Case{"previous", 2}}) {
    SCOPED_TRACE(c.step);
    env_->eval(window, "window.yarlFind.search(''), true");
    // The step name is spliced into the script, so it ends by returning window.yarlFind.next() or
    // previous().
    const json s = env_->eval(window, R"((() => {
      window.yarlFind.open();
      const input = document.querySelector('#yarl-find-panel input');
      input.value = 'apple';
      input.dispatchEvent(new Event('input'));
      return window.yarlFind.)" + c.step + "(); })()");
    EXPECT_EQ(s["query"], "apple");
    EXPECT_EQ(s["matchCount"], 3);
    EXPECT_EQ(s["activeIndex"], c.active);
    // The typed text's own search, still waiting, was dropped: the step stays.
    env_->harness().pump(300ms);
    EXPECT_EQ(state(window)["activeIndex"], c.active);
  }
}

TEST_F(FindPanel, TextThePageAddsIsCountedWhileOpen) {
  // Visible: the engine slows the timers of a hidden page down.
  auto [window, screen] = open_visible(find_config(), "yarl");
  ASSERT_FALSE(screen.xid.empty());
  // Opened and searched directly; three matches is the starting point for the changes below.
  env_->eval(window, "window.yarlFind.open(), window.yarlFind.search('apple'), true");
  ASSERT_EQ(state(window)["matchCount"], 3);
  // A new paragraph adds one match, and the counter follows without a new query while the active
  // match stays first.
  env_->eval(window,
             "document.getElementById('live').append(Object.assign(document.createElement('p'),"
             " {textContent: 'one more apple'})), true");
  EXPECT_TRUE(counter_is(window, "1/4"));
  // An append to an existing text node changes only character data, and it is counted too: 1/5.
  env_->eval(window,
             "document.getElementById('live').firstChild.firstChild.appendData(' apple'),"
             " true");
  EXPECT_TRUE(counter_is(window, "1/5"));

  // Changes inside the panel start no search: the highlights stay the ones made before.
  env_->eval(window, "window.yarlFind.next(), true");
  ASSERT_EQ(counter(window), "2/5");
  // Keeps the current highlight object and adds apple text inside the panel; after 400 ms the same
  // object and 2/5 show that no search ran.
  env_->eval(window,
             "window.__yarlTestHighlight = CSS.highlights.get('yarl-find-match'),"
             " document.getElementById('yarl-find-panel').append(document.createTextNode("
             "'apple')), true");
  env_->harness().pump(400ms);
  EXPECT_EQ(counter(window), "2/5");
  EXPECT_EQ(state(window)["matchCount"], 5);
  EXPECT_EQ(
      env_->eval(window, "CSS.highlights.get('yarl-find-match') === window.__yarlTestHighlight"),
      true);

  // A page that changes more often than the search waits holds no search back, typed or not.
  env_->eval(window, R"((window.__ticker = setInterval(() => {
    document.getElementById('pad').textContent = 'pad ' + Date.now(); }, 40), true))");
  // The ticker rewrites #pad every 40 ms, yet the added apple is still counted (2/6, the second
  // match kept active) and the typed pie is searched (1/1): a stream of page changes does not keep
  // pushing the search back.
  env_->eval(window, "document.getElementById('live').append('apple'), true");
  EXPECT_TRUE(counter_is(window, "2/6"));
  env_->eval(window, R"((() => {
    const input = document.querySelector('#yarl-find-panel input');
    input.value = 'pie';
    input.dispatchEvent(new Event('input'));
    return true; })())");
  EXPECT_TRUE(counter_is(window, "1/1"));
  // Stops the ticker and searches apple again before the closed-panel check.
  env_->eval(window, "clearInterval(window.__ticker), window.yarlFind.search('apple'), true");

  // Closed, the page's changes are not followed.
  env_->eval(window, "window.yarlFind.close(), true");
  // After closing, the state reads matchCount 0, and the apple added afterwards is not picked up.
  env_->eval(window, "document.getElementById('live').append('apple'), true");
  env_->harness().pump(400ms);
  EXPECT_EQ(state(window)["matchCount"], 0);
}

// On a page that keeps changing, every change searches again, and the steps go on from the
// active match, which those searches keep; a new query starts at the first match.
TEST_F(FindPanel, StepsGoOnWhileThePageKeepsChanging) {
  auto [window, screen] = open_visible(find_config(), "yarl");
  ASSERT_FALSE(screen.xid.empty());
  // The same steps run once with custom highlights and once with marks.
  for (const bool marks : {false, true}) {
    SCOPED_TRACE(marks ? "marks" : "custom highlights");
    ASSERT_TRUE(search_changing_page(window, screen, marks)) << counter(window);
    // The six matches sit at the start of n1 to n4 and at offsets 0 and 14 of #pair.
    EXPECT_EQ(active_place(window), json({"n1", 0}));
    struct Step {
      std::string keys, counter;
      json place;
    };
    // Each step is checked twice: right after the key, and again after two searches set off by the
    // page's clock, which must change neither the count nor the active place.
    for (const Step& s :
         {Step{"Return", "2/6", {"n2", 0}}, Step{"ctrl+g", "3/6", {"n3", 0}},
          Step{"ctrl+g", "4/6", {"n4", 0}}, Step{"ctrl+g", "5/6", {"pair", 0}},
          Step{"Return", "6/6", {"pair", 14}}, Step{"ctrl+g", "1/6", {"n1", 0}},
          Step{"ctrl+shift+g", "6/6", {"pair", 14}}, Step{"shift+Return", "5/6", {"pair", 0}},
          Step{"ctrl+shift+g", "4/6", {"n4", 0}}}) {
      SCOPED_TRACE(s.keys + " to " + s.counter);
      env_->key(screen, s.keys);
      ASSERT_TRUE(counter_is(window, s.counter)) << counter(window);
      EXPECT_EQ(active_place(window), s.place);
      ASSERT_TRUE(searched_again(window)) << "the page's changes were not searched";
      EXPECT_EQ(counter(window), s.counter);
      EXPECT_EQ(active_place(window), s.place);
    }
    // Another query starts at its first match, and keeps it while the page changes.
    env_->run("xdotool type --delay 20 ' t'");
    ASSERT_TRUE(searched(window, "note t", "1/2")) << counter(window);
    EXPECT_EQ(active_place(window), json({"n2", 0}));
    ASSERT_TRUE(searched_again(window));
    EXPECT_EQ(counter(window), "1/2");
  }
}

// A change of the page around the active match: the match stays active where its text node still
// holds it at the same offset, else the nearest match after it does (the first after the last).
TEST_F(FindPanel, APageChangeKeepsTheActiveMatchOrTheNextOne) {
  auto [window, screen] = open_visible(find_config(), "yarl");
  ASSERT_FALSE(screen.xid.empty());
  struct Case {
    std::string label;
    int steps;           // Ctrl+G presses from the first match
    std::string change;  // run in the page
    std::string counter;
    json place;
    bool highlights_only;  // marks split the text nodes that the change rewrites
  };
  // Each case steps to match steps + 1 of six and then changes the page. Removing the active n2 at
  // 2/6 leaves n3 at 2/5; adding a match before n3 at 3/6 gives 4/7, still at n3; removing #pair,
  // which holds both of the last matches, wraps to n1 at 1/4. In the last case, steps 4 puts the
  // active match at #pair 0, which the rewrite removes, so the match at 14 becomes 5/5.
  const Case cases[] = {
      {"the active match's element removed",
       1,
       "document.getElementById('n2').remove()",
       "2/5",
       {"n3", 0},
       false},
      {"a match added before it",
       2,
       "document.getElementById('notes').prepend(Object.assign(document.createElement('li'),"
       " {id: 'n0', textContent: 'note zero'}))",
       "4/7",
       {"n3", 0},
       false},
      {"its element's text replaced, the match still there",
       1,
       "document.getElementById('n2').textContent = 'note 2'",
       "2/6",
       {"n2", 0},
       false},
      {"its element's text replaced without it",
       1,
       "document.getElementById('n2').textContent = 'gone'",
       "2/5",
       {"n3", 0},
       false},
      {"the last match removed",
       5,
       "document.getElementById('pair').remove()",
       "1/4",
       {"n1", 0},
       false},
      {"its node rewritten, the match at the same offset",
       5,
       "document.getElementById('pair').firstChild.data = 'NOTE FIVE and note six'",
       "6/6",
       {"pair", 14},
       true},
      {"its node rewritten without it",
       4,
       "document.getElementById('pair').firstChild.data = 'nope five and note six'",
       "5/5",
       {"pair", 14},
       true},
  };
  // Marks split text nodes, so the cases that rewrite #pair's first text node run with custom
  // highlights only.
  for (const bool marks : {false, true}) {
    for (const Case& c : cases) {
      if (marks && c.highlights_only) continue;
      SCOPED_TRACE(c.label + (marks ? ", marks" : ", custom highlights"));
      ASSERT_TRUE(search_changing_page(window, screen, marks)) << counter(window);
      for (int i = 0; i < c.steps; ++i) env_->key(screen, "ctrl+g");
      ASSERT_TRUE(counter_is(window, std::to_string(c.steps + 1) + "/6")) << counter(window);
      env_->eval(window, c.change + ", true");
      // Two checks, each after a double re-search, show that the kept match is not a one-off.
      for (int check = 0; check < 2; ++check) {
        ASSERT_TRUE(searched_again(window));
        EXPECT_EQ(counter(window), c.counter);
        EXPECT_EQ(active_place(window), c.place);
      }
    }
  }
}

// search returns the new state at once, so counts are read from its answer with the panel closed;
// activeIndex is 0 when anything matched and -1 when nothing did.
TEST_F(FindPanel, WhatIsSearchedAndHowMatchesCount) {
  shell::Window window = env_->open(find_config(), "yarl");
  struct Case {
    std::string query;
    int count;
    bool truncated;
  };
  for (const Case& c : {
           Case{"STRASSE", 1, false},  // letter case by the locale's rules
           Case{"aa", 2, false},       // aaaa: no overlapping matches
           Case{"kiwi", 1, false},     // only the text hidden by a style sheet
           Case{"melon", 1, false},    // an attribute value that makes nothing editable
           Case{"banana", 0, false},   // split by markup
           Case{"nana", 1, false},
           Case{"focus pad", 1, false},
       }) {
    SCOPED_TRACE(c.query);
    json s = env_->eval(window, "window.yarlFind.search(" + json(c.query).dump() + ")");
    EXPECT_EQ(s["matchCount"], c.count);
    EXPECT_EQ(s["truncated"], c.truncated);
    EXPECT_EQ(s["activeIndex"], c.count > 0 ? 0 : -1);
  }
  // The panel's own text is never found.
  env_->eval(window, "window.yarlFind.open(), true");
  // The panel's own elements are left out of the search, so Find gives 0 even with the panel open,
  // and the status line reads No results.
  EXPECT_EQ(env_->eval(window, "window.yarlFind.search('Find').matchCount"), 0);
  EXPECT_EQ(env_->eval(window, "document.querySelector('[data-yarl-find-status]').textContent"),
            "No results");
}

// A run of q letters in #live, searched as Q, gives one match per letter, so the letter count is
// the match count.
TEST_F(FindPanel, AtMostAThousandMatches) {
  shell::Window window = env_->open(find_config(), "yarl");
  struct Case {
    int letters;
    std::string first, last;
  };
  // Only a match beyond the thousandth marks the list as cut short.
  for (const Case& c : {Case{1500, "1/1000+", "1000/1000+"}, Case{1000, "1/1000", "1000/1000"},
                        Case{999, "1/999", "999/999"}}) {
    SCOPED_TRACE(c.letters);
    env_->eval(window, "document.getElementById('live').textContent = 'q'.repeat(" +
                           std::to_string(c.letters) + "), true");
    env_->eval(window, "window.yarlFind.open(), window.yarlFind.search('Q'), true");
    EXPECT_EQ(counter(window), c.first);
    // Only counted matches are painted: min(1500, 1000) = 1000 ranges.
    EXPECT_EQ(env_->eval(window, "CSS.highlights.get('yarl-find-match').size"),
              std::min(c.letters, 1000));
    env_->eval(window, "window.yarlFind.previous(), true");
    EXPECT_EQ(counter(window), c.last);
  }
}

TEST_F(FindPanel, OddQueriesGiveTheRightCountsAtOnce) {
  shell::Window window = env_->open(find_config(), "yarl");
  env_->eval(window, "window.yarlFind.open(), true");
  struct Case {
    std::string label, query;
    int count;
    std::string status;
  };
  // Queries are plain text, not regular expressions: a.b*c, (x|y), [z], ^$ and \d+ are counted as
  // literal strings of the page. A count of -1 stands for a single space, which must match more
  // than ten times.
  for (const Case& c : {
           Case{"empty", "", 0, ""},
           Case{"spaces", "   ", 1, ""},  // "x   y"
           Case{"one space", " ", -1, ""},
           Case{"regex", "a.b*c", 2, ""},
           Case{"alternation", "(x|y)", 1, ""},
           Case{"class", "[z]", 1, ""},
           Case{"anchors", "^$", 1, ""},
           Case{"escape", "\\d+", 1, ""},
           Case{"long", std::string(10000, 'z'), 0, "No results"},
       }) {
    SCOPED_TRACE(c.label);
    // The count is in the search's own answer: it comes at once, without a later search.
    json s = env_->eval(window, "window.yarlFind.search(" + json(c.query).dump() + ")");
    if (c.count >= 0)
      EXPECT_EQ(s["matchCount"], c.count);
    else
      EXPECT_GT(s["matchCount"].get<int>(), 10);
    // The status line stays empty for an empty query and shows No results only when a non-empty
    // query finds nothing.
    EXPECT_EQ(env_->eval(window, "document.querySelector('[data-yarl-find-status]').textContent"),
              c.status);
    // search also writes the query into the input, even a 10,000-letter one.
    EXPECT_EQ(env_->eval(window, "document.querySelector('#yarl-find-panel input').value"),
              c.query);
  }
  // The last, unmatched query leaves the counter at 0/0.
  EXPECT_EQ(counter(window), "0/0");
  // Stepping with nothing found does nothing.
  EXPECT_EQ(env_->eval(window, "window.yarlFind.next().activeIndex"), -1);
}

TEST_F(FindPanel, MarksWhereThereAreNoCustomHighlights) {
  shell::Window window = env_->open(find_config(), "yarl");
  env_->eval(window, "window.yarlFind.open(), true");
  // Records #fruit's markup and child-node count, so the state after closing can be compared
  // exactly.
  const json before = env_->eval(window,
                                 "[document.getElementById('fruit').outerHTML, "
                                 "document.getElementById('fruit').childNodes.length]");
  // Without Highlight, each match is wrapped in a mark carrying data-yarl-find, and the active one
  // also carries data-yarl-find-active.
  env_->eval(window, "window.Highlight = undefined, true");
  json s = env_->eval(window, "window.yarlFind.search('apple')");
  EXPECT_EQ(s["matchCount"], 3);
  EXPECT_EQ(env_->eval(window, "document.querySelectorAll('mark[data-yarl-find]').length"), 3);
  EXPECT_EQ(env_->eval(window,
                       "[...document.querySelectorAll('mark[data-yarl-find]')]"
                       ".map((m) => m.textContent)"),
            json({"Apple", "apple", "APPLE"}));
  EXPECT_EQ(env_->eval(window, "document.querySelector('mark[data-yarl-find-active]').textContent"),
            "Apple");
  env_->eval(window, "window.yarlFind.next(), true");
  EXPECT_EQ(env_->eval(window,
                       "[...document.querySelectorAll('mark[data-yarl-find-active]')]"
                       ".map((m) => m.textContent)"),
            json({"apple"}));
  // The marks made no search of their own.
  env_->harness().pump(300ms);
  // Inserting the marks changes the page, yet after 300 ms the counter is still 2/3: the panel's
  // own marks set off no search.
  EXPECT_EQ(counter(window), "2/3");

  // Closing removes every mark and leaves #fruit as it was, including its number of child nodes,
  // so the text split around the marks is joined again.
  env_->eval(window, "window.yarlFind.close(), true");
  EXPECT_EQ(env_->eval(window, "document.querySelectorAll('mark').length"), 0);
  EXPECT_EQ(env_->eval(window,
                       "[document.getElementById('fruit').outerHTML, "
                       "document.getElementById('fruit').childNodes.length]"),
            before);
}

TEST_F(FindPanel, DisabledFindLeavesTheKeysToThePage) {
  // Menu without find, and a window without the find script.
  ASSERT_TRUE(app_lib::build_app_menu(env_->app(), false, false));
  auto [window, screen] = open_visible(find_config(false), "yarl");
  ASSERT_FALSE(screen.xid.empty());
  // The window builder leaves the script out.
  EXPECT_EQ(env_->eval(window, "typeof window.yarlFind"), "undefined");
  // Logs each keydown with whether anything cancelled it, so the test can tell the key reached the
  // page untouched.
  env_->eval(window, R"((window.__keys = [], document.addEventListener('keydown',
      (e) => window.__keys.push([e.key, e.defaultPrevented])), true))");
  // Captures the structured bindings window and screen by reference through init-captures; an
  // ASSERT inside the lambda returns only from the lambda.
  auto ctrl_f_reaches_the_page = [&, &window = window, &screen = screen] {
    env_->eval(window, "window.__keys = [], true");
    ASSERT_TRUE(env_->click(window, screen, "#pad"));
    env_->key(screen, "ctrl+f");
    EXPECT_TRUE(env_->wait_for_page(window, "window.__keys.some(([key]) => key === 'f')"));
    // [f, false]: the key arrived and nothing prevented its default.
    EXPECT_EQ(env_->eval(window, "window.__keys.find(([key]) => key === 'f')"), json({"f", false}));
    EXPECT_EQ(env_->eval(window, "document.getElementById('yarl-find-panel')"), nullptr);
  };
  ctrl_f_reaches_the_page();

  // The script itself, where the page's configuration does not switch find on.
  env_->eval(window, "window.yarlConfig = {enable_find: 'yes'}, true");
  // Injects the find script by hand under a configuration whose enable_find is the string yes,
  // which does not switch find on: every API call returns the disabled state, and Ctrl+F maps to
  // no action.
  ASSERT_TRUE(window.eval(std::string(*inject::script(inject::FIND))));
  ASSERT_TRUE(env_->wait_for_page(window, "window.yarlFind"));
  const json disabled = {{"enabled", false}, {"isOpen", false},   {"query", ""},
                         {"matchCount", 0},  {"activeIndex", -1}, {"truncated", false}};
  for (const char* call :
       {"open()", "close()", "next()", "previous()", "search('apple')", "getState()"})
    EXPECT_EQ(env_->eval(window, std::string("window.yarlFind.") + call), disabled) << call;
  EXPECT_EQ(env_->eval(window,
                       "window.yarlFind.getFindShortcutAction(new KeyboardEvent("
                       "'keydown', {key: 'f', ctrlKey: true}))"),
            "");
  // Ctrl+F must still reach the page with the disabled script installed.
  ctrl_f_reaches_the_page();
  // Restores the menu with find for the later tests of the suite.
  ASSERT_TRUE(app_lib::build_app_menu(env_->app(), false, true));
}

// Without the menu (other desktops' way in), the page's own Ctrl shortcuts drive the panel.
TEST_F(FindPanel, ThePagesOwnShortcuts) {
  shell::Window window = env_->open(find_config(), "yarl");
  auto action = [&](const std::string& init) {
    return env_->eval(
        window,
        "window.yarlFind.getFindShortcutAction(new KeyboardEvent('keydown', " + init + "))");
  };
  struct Case {
    std::string init, action;
  };
  // Only Ctrl with f or F opens, and only Ctrl+G steps, forward without Shift and back with it;
  // Ctrl+Shift+F, any added Alt or Meta, a plain f and Ctrl+H give an empty action.
  for (const Case& c :
       {Case{"{key: 'f', ctrlKey: true}", "open"}, Case{"{key: 'F', ctrlKey: true}", "open"},
        Case{"{key: 'F', ctrlKey: true, shiftKey: true}", ""},
        Case{"{key: 'f', ctrlKey: true, altKey: true}", ""},
        Case{"{key: 'f', ctrlKey: true, metaKey: true}", ""}, Case{"{key: 'f'}", ""},
        Case{"{key: 'g', ctrlKey: true}", "next"},
        Case{"{key: 'G', ctrlKey: true, shiftKey: true}", "previous"},
        Case{"{key: 'h', ctrlKey: true}", ""}}) {
    SCOPED_TRACE(c.init);
    EXPECT_EQ(action(c.init), c.action);
  }
  // A synthetic keydown on the document is enough to open the panel; no menu is involved.
  env_->eval(window,
             "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', ctrlKey:"
             " true})), true");
  EXPECT_EQ(state(window)["isOpen"], true);
}

// Run by scripts/bench-find.sh, not by the suite: find on a 5 MB text page, typed for real.
TEST_F(FindPanel, DISABLED_Benchmark) {
  // 55,000 paragraphs of about 100 characters; "lantern" in every 100th.
  std::string body;
  // About 80 characters of words, plus one marker word and the index, make each paragraph about
  // 100 characters; 55,000 of them give the 5 MB page.
  const std::string words =
      "the quiet reader turned a page of the old book and the candle burned low over ";
  for (int i = 0; i < 55000; ++i) {
    body += "<p>";
    body += words;
    // i % 100 == 0 for i = 0, 100, ..., 54,900, so 550 paragraphs hold lantern.
    body += i % 100 == 0 ? "lantern " : "shadows ";
    body += std::to_string(i);
    body += "</p>";
  }
  // Routed on the environment's test server; the window then loads it through env_->page.
  env_->server().route("/inject/large.html",
                       test::HttpResponse::text(200,
                                                "<!doctype html><meta charset=utf-8><title>"
                                                "large</title><div id=pad>pad</div>" +
                                                    body,
                                                "text/html"));
  auto config = find_config();
  config.url = env_->page("large.html");
  auto [window, screen] = open_visible(config, "yarl");
  ASSERT_FALSE(screen.xid.empty());
  std::printf("[ bench ] page text: %.1f MB\n",
              env_->eval(window, "document.body.textContent.length").get<double>() / 1e6);
  // Wraps CSS.highlights.set to stamp the moment the match highlight is replaced; a capturing
  // input listener stamps each input event and, in a microtask, records the time spent in the
  // input handlers.
  env_->eval(window, R"((() => {
    const set = CSS.highlights.set.bind(CSS.highlights);
    CSS.highlights.set = (name, h) => {
      if (name === 'yarl-find-match') window.__highlighted = performance.now();
      return set(name, h);
    };
    window.__inputs = [];
    document.addEventListener('input', () => {
      const start = performance.now();
      window.__lastInput = start;
      queueMicrotask(() => window.__inputs.push(performance.now() - start));
    }, true);
    return true; })())");
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  env_->key(screen, "ctrl+f");
  ASSERT_TRUE(env_->wait_for_page(
      window, "document.activeElement === document.querySelector('#yarl-find-panel input')"));

  // Typed for real: from the last keystroke's input event to the highlight (debounce included).
  for (const char* query : {"lantern", "candle"}) {
    // Selecting the input's text lets the typed query replace the last one, and resetting
    // __highlighted lets the wait below see only this search.
    env_->eval(window,
               "document.querySelector('#yarl-find-panel input').select(), "
               "window.__highlighted = 0, true");
    env_->run(std::string("xdotool type --delay 30 ") + query);
    // Done once the match highlight was set after the last input event.
    ASSERT_TRUE(env_->wait_for_page(window, "window.__highlighted > window.__lastInput"));
    const double after_key =
        env_->eval(window, "window.__highlighted - window.__lastInput").get<double>();
    // The 120 ms debounce is printed as a fixed number, not measured.
    std::printf(
        "[ bench ] typed \"%s\": highlight %.1f ms after the last keystroke's input "
        "(of which %d ms debounce), %s\n",
        query, after_key, 120, counter(window).c_str());
  }

  // The search alone, and the steps.
  for (const char* query : {"lantern", "candle", "zzz-none"}) {
    // Times one synchronous search call, including a query that matches nothing.
    json t = env_->eval(window, "(() => { const s = performance.now(); window.yarlFind.search(" +
                                    json(query).dump() + "); return performance.now() - s; })()");
    std::printf("[ bench ] search(\"%s\"): %.1f ms, %s\n", query, t.get<double>(),
                counter(window).c_str());
  }
  env_->eval(window, "window.yarlFind.search('lantern'), true");
  // 200 timed steps that alternate two next() calls with one previous(); after sorting, element
  // 100 serves as the median and the last as the worst.
  json steps = env_->eval(window, R"((() => {
    const times = [];
    for (let i = 0; i < 200; i += 1) {
      const s = performance.now();
      if (i % 2) {
        window.yarlFind.previous();
      } else {
        window.yarlFind.next();
        window.yarlFind.next();
      }
      times.push(performance.now() - s);
    }
    times.sort((a, b) => a - b);
    return [times[100], times[times.length - 1]]; })())");
  std::printf("[ bench ] next/previous: median %.2f ms, worst %.2f ms\n", steps[0].get<double>(),
              steps[1].get<double>());

  // The page changes every 50 ms while the user types: input handling stays short.
  env_->eval(window, R"((window.__ticker = setInterval(() => {
    document.getElementById('pad').textContent = 'pad ' + Date.now(); }, 50), true))");
  env_->eval(window,
             "document.querySelector('#yarl-find-panel input').select(), "
             "window.__inputs = [], true");
  env_->eval(window, "window.__highlighted = 0, true");
  // Types while the ticker keeps changing the page, to see whether the search still lands soon
  // after the last key.
  env_->run("xdotool type --delay 40 burned");
  ASSERT_TRUE(env_->wait_for_page(window, "window.__highlighted > window.__lastInput"));
  std::printf(
      "[ bench ] typed during page changes: highlight %.1f ms after the last keystroke's "
      "input, %s\n",
      env_->eval(window, "window.__highlighted - window.__lastInput").get<double>(),
      counter(window).c_str());
  // The number of input events typed and the longest time spent handling one.
  json inputs = env_->eval(window, "[window.__inputs.length, Math.max(...window.__inputs)]");
  // Measures the wait for the next animation frame, to see whether the page still paints promptly.
  json frame = env_->eval(window, R"(new Promise((resolve) => {
    const s = performance.now(); requestAnimationFrame(() => resolve(performance.now() - s)); }))");
  std::printf(
      "[ bench ] typing during page changes: %d input events, longest handling %.2f ms; "
      "next frame after %.1f ms\n",
      inputs[0].get<int>(), inputs[1].get<double>(), frame.get<double>());
  // Stops the ticker.
  env_->eval(window, "clearInterval(window.__ticker), true");
}

}  // namespace
