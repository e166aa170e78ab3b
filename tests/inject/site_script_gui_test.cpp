// The site script in the real engine: a library site at the start URL with a book page that
// carries the story-update form, and a story site served over HTTPS on a real-looking host name
// (story-site-session.sh makes this machine trust it). Story windows are opened by real clicks,
// collect chapter by chapter into IndexedDB and hand the EPUB to the library page or to the
// engine's download; EPUB files are checked with epubcheck.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "inject/page_test_env.hpp"
#include "inject/story_site.hpp"
#include "support/process.hpp"

namespace {

using inject_test::json;
using inject_test::PageEnvironment;
using story_test::Chapter;
using story_test::html;
using story_test::kHost;
using story_test::kName;
using story_test::kPrefix;
using story_test::kStoryOrigin;
using story_test::Story;
using story_test::StorySite;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The book page of the library: a story-update form whose submit button the site enables once a
// file is chosen (never, with ?stuck), submitted by the site's own script.
test::HttpResponse book_page(const test::HttpRequest& request) {
  const std::string id = request.path.substr(std::string("/book/").size());
  const std::string story = kStoryOrigin + "/s/" + id + "/1/";
  const bool stuck = request.query.find("stuck") != std::string::npos;
  return html(
      "<title>Book " + id + "</title><h1>Book " + id +
      "</h1>"
      "<p><a id=story href='" +
      story + "'>Read on " + kName +
      "</a></p>"
      "<p><a id=other href='" +
      kStoryOrigin +
      "/s/999/1/'>Another story</a></p>"
      "<p><a id=signin href='" +
      kStoryOrigin + "/login.php'>Sign in to " + kName +
      "</a></p>"
      "<p><a id=plain href='/about'>About</a></p>"
      "<form id=update><details><summary>Story updates</summary><div id=holder>"
      "<label>Replacement EPUB <input id=epub type=file name=epub data-quillmere-story='" +
      story +
      "'></label></div><button id=send type=submit disabled>Update book</button>"
      "</details></form><p id=done></p><script>"
      "const input = document.getElementById('epub');"
      "input.addEventListener('change', () => {" +
      (stuck ? "" : "document.getElementById('send').disabled = input.files.length === 0;") +
      "});"
      "document.getElementById('update').addEventListener('submit', async (event) => {"
      "  event.preventDefault();"
      "  const answer = await fetch('/upload', {method: 'POST', body: new FormData(event.target)});"
      "  document.getElementById('done').textContent = 'uploaded ' + answer.status;"
      "});</script>");
}

// One file of a multipart/form-data body.
struct Upload {
  std::string filename, type, bytes;
};
std::optional<Upload> uploaded_file(const test::HttpRequest& request) {
  const std::string content_type = request.header("Content-Type").value_or("");
  const auto at = content_type.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  const std::string boundary = "--" + content_type.substr(at + 9);
  const std::string& body = request.body;
  const auto name = body.find("filename=\"");
  if (name == std::string::npos) return std::nullopt;
  Upload upload;
  const auto name_end = body.find('"', name + 10);
  upload.filename = body.substr(name + 10, name_end - name - 10);
  const auto type = body.find("Content-Type: ", name_end);
  upload.type = body.substr(type + 14, body.find("\r\n", type) - type - 14);
  const auto start = body.find("\r\n\r\n", name_end) + 4;
  const auto end = body.find("\r\n" + boundary, start);
  upload.bytes = body.substr(start, end - start);
  return upload;
}

std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = ::pclose(pipe);
    out += "\nexit " + std::to_string(WEXITSTATUS(status));
  }
  return out;
}

// What a reader needs of an EPUB file: epubcheck's verdict, the shape of the first ZIP entry
// and the text of the members.
struct EpubFile {
  fs::path path;
  std::string member(const std::string& name) const {
    std::string out = run_command("unzip -p '" + path.string() + "' '" + name + "'");
    return out.substr(0, out.rfind("\nexit "));
  }
  std::string check() const {
    return run_command("java -jar /usr/share/java/epubcheck.jar --quiet '" + path.string() + "'");
  }
};

std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// The first local file header: "mimetype", stored, no extra field, no data descriptor.
void expect_stored_mimetype_first(const std::string& bytes) {
  ASSERT_GE(bytes.size(), 58u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(le16(bytes, 6) & 0x8, 0) << "data descriptor flag";
  EXPECT_EQ(le16(bytes, 8), 0) << "compression method";
  EXPECT_EQ(le16(bytes, 26), 8);
  EXPECT_EQ(le16(bytes, 28), 0) << "extra field (extended timestamp)";
  EXPECT_EQ(bytes.substr(30, 8), "mimetype");
  EXPECT_EQ(bytes.substr(38, 20), "application/epub+zip");
}

void expect_valid_epub(const EpubFile& epub, int chapters) {
  const std::string verdict = epub.check();
  EXPECT_TRUE(verdict.ends_with("\nexit 0")) << verdict;
  EXPECT_EQ(verdict.find("WARNING"), std::string::npos) << verdict;
  EXPECT_EQ(verdict.find("ERROR"), std::string::npos) << verdict;
  // The entries in their order in the file: the central directory's names and their local
  // headers' offsets, which must rise.
  std::string names = "mimetype\nMETA-INF/container.xml\n";
  for (int n = 1; n <= chapters; ++n) names += "chapter" + std::to_string(n) + ".xhtml\n";
  names += "nav.xhtml\ncontent.opf\n\nexit 0";
  EXPECT_EQ(run_command("unzip -Z1 '" + epub.path.string() + "'"), names);
  std::istringstream offsets(run_command("zipinfo -v '" + epub.path.string() +
                                         "' | sed -n 's/.*offset of local header" +
                                         " from start of archive: *//p'"));
  long previous = -1, offset = 0;
  int entries = 0;
  while (offsets >> offset) {
    EXPECT_GT(offset, previous) << "entry " << entries;
    previous = offset;
    ++entries;
  }
  EXPECT_EQ(entries, chapters + 4);
  const std::string opf = epub.member("content.opf");
  std::string spine;
  for (int n = 1; n <= chapters; ++n) spine += "<itemref idref=\"c" + std::to_string(n) + "\"/>\n";
  EXPECT_NE(opf.find("<spine>\n" + spine + "</spine>"), std::string::npos) << opf;
  EXPECT_EQ(opf.find("idref=\"nav\""), std::string::npos) << opf;
  EXPECT_TRUE(std::regex_search(
      opf,
      std::regex(R"(<meta property="dcterms:modified">\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ</meta>)")))
      << opf;
}

// The words a reader shows in a chapter document's body, in order: an inline element's tags join
// what is around them, any other tag parts it.
std::vector<std::string> shown_words(const std::string& xhtml) {
  const auto body = xhtml.find("<body>");
  std::string text = xhtml.substr(body == std::string::npos ? 0 : body);
  text = std::regex_replace(text, std::regex("</?(?:strong|b|em|i|u|s|sup|sub)>"), "");
  text = std::regex_replace(text, std::regex("<[^>]*>"), " ");
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The deepest nesting of elements in an XML document.
int nesting(const std::string& xml) {
  int depth = 0, deepest = 0;
  for (std::size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
    const std::size_t end = xml.find('>', at);
    if (end == std::string::npos) break;
    if (xml[at + 1] == '/')
      --depth;
    else if (xml[at + 1] != '?' && xml[end - 1] != '/')
      deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

fs::path save_bytes(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  const fs::path path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

Story three_chapters() {
  return {"The Lantern Road",
          "Mira Vale",
          {{"1. Departure", "<p>They left at dawn.</p><p>The road was long.</p>"},
           {"2. The Ford", "<p>Water ran <em>cold</em> over the stones.</p>"},
           {"3. Arrival", "<p>The lantern was lit.<br>Home.</p>"}}};
}

// JavaScript: the keys and values of the chapter database of this origin.
constexpr const char* kReadDatabase = R"((async () => {
  const db = await new Promise((ok, fail) => {
    const r = indexedDB.open('quillmere-chapters', 1);
    r.onsuccess = () => ok(r.result); r.onerror = () => fail(r.error); });
  const store = db.transaction('chapters').objectStore('chapters');
  const all = (r) => new Promise((ok) => { r.onsuccess = () => ok(r.result); });
  const [keys, values] = await Promise.all([all(store.getAllKeys()), all(store.getAll())]);
  db.close();
  const out = {};
  keys.forEach((k, i) => { out[k] = values[i]; });
  return out; })())";

constexpr const char* kPanel =
    "document.querySelector('section[aria-label=\"Quillmere chapter collection\"]')";
constexpr const char* kPanelText =
    "(() => { const s = document.querySelector('section[aria-label=\"Quillmere chapter "
    "collection\"] [role=status]'); return s ? s.textContent : null; })()";

class SiteScript : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = std::make_unique<PageEnvironment>(PageEnvironment::Options{.real_downloads = true});
    site_ = std::make_unique<StorySite>();
    env_->server().route_prefix("/book/", book_page);
    env_->server().route("/about", html("<title>About</title><p>about"));
    env_->server().route("/upload", test::HttpResponse::text(200, "stored"));
    site_->add("100", three_chapters());
  }
  static void TearDownTestSuite() {
    env_.reset();
    site_.reset();
  }
  void SetUp() override {
    env_->server().clear_requests();
    site_->server().clear_requests();
    for (const auto& entry : fs::directory_iterator(env_->sandbox().downloads()))
      fs::remove_all(entry.path());
  }
  void TearDown() override { env_->close_all(); }

  static app::config::WindowConfig library_config(const std::string& path) {
    app::config::WindowConfig w = env_->window_config();
    w.url = env_->server().url(path);
    w.title = "Quillmere library";
    return w;
  }

  // The library window on the book page, visible, with where its page lies on the screen.
  static std::pair<shell::Window, PageEnvironment::Screen> open_library(const std::string& path) {
    shell::Window window = env_->open(library_config(path), "yarl", std::nullopt, true);
    EXPECT_TRUE(env_->wait_for_page(window, "document.querySelector('[data-collected-file]')"));
    auto screen = env_->screen(window, "Quillmere library");
    return {window, screen.value_or(PageEnvironment::Screen{})};
  }

  // A story window of the app on a story address (as a page-requested window is built), visible.
  static shell::Window open_story(const std::string& label, const std::string& url) {
    shell::Window window = env_->open(library_config("/about"), label, url, true);
    EXPECT_TRUE(env_->wait_for_page(window, kPanel, 60s)) << "no collector panel";
    return window;
  }

  static std::set<std::string> labels() {
    std::set<std::string> out;
    for (const auto& w : env_->app().windows()) out.insert(w.label());
    return out;
  }

  // The window the app opened since `before`, once its story page shows the collector panel.
  static std::optional<shell::Window> wait_for_story_window(const std::set<std::string>& before) {
    std::optional<shell::Window> found;
    env_->wait_for(
        [&] {
          for (auto& w : env_->app().windows())
            if (!before.contains(w.label())) found = w;
          return found.has_value();
        },
        60s);
    if (found) {
      EXPECT_TRUE(env_->wait_for_page(*found, kPanel, 60s)) << "no collector panel";
    }
    return found;
  }

  // The active X window (a window the app just opened and focused) as a click target.
  static std::optional<PageEnvironment::Screen> active_screen(const shell::Window& window) {
    std::string xid;
    env_->wait_for([&] { return window.is_focused().value_or(false); }, 60s);
    for (int i = 0; i < 400 && xid.empty(); ++i) {
      xid = env_->run("xdotool getactivewindow 2>/dev/null");
      while (!xid.empty() && (xid.back() == '\n' || xid.back() == ' ')) xid.pop_back();
      if (xid.empty()) env_->harness().pump(50ms);
    }
    if (xid.empty()) return std::nullopt;
    (void)env_->harness().eval_json(window, "document.title = 'story ' + Math.random()", 20s);
    const std::string title = env_->eval(window, "document.title");
    env_->run("xdotool set_window --name '" + title + "' " + xid);
    return env_->screen(window, title);
  }

  static std::string panel_text(const shell::Window& window) {
    auto value = env_->harness().eval_json(window, kPanelText, 2s);
    return value && value->is_string() ? value->get<std::string>() : "";
  }

  // Follows the panel's status text across page loads until it reads `last`; answers the texts
  // seen, each once, in order.
  static std::vector<std::string> panel_texts_until(const shell::Window& window,
                                                    const std::string& last,
                                                    std::chrono::milliseconds timeout = 30s) {
    std::vector<std::string> seen;
    env_->wait_for(
        [&] {
          const std::string text = panel_text(window);
          if (!text.empty() && (seen.empty() || seen.back() != text)) seen.push_back(text);
          return text == last;
        },
        timeout);
    return seen;
  }

  static json database(const shell::Window& window) { return env_->eval(window, kReadDatabase); }

  static std::optional<test::HttpRequest> wait_for_upload(std::chrono::milliseconds timeout) {
    std::optional<test::HttpRequest> found;
    env_->wait_for(
        [&] {
          auto uploads = env_->server().requests_for("/upload");
          if (!uploads.empty()) found = uploads.front();
          return found.has_value();
        },
        timeout);
    return found;
  }

  static fs::path scratch() { return env_->sandbox().root() / "epubs"; }

  // How a finished story leaves its window: downloaded by the engine (a story window of its
  // own) or handed over to the library page that opened the window, which submits it.
  enum class Road { Download, HandOver };

  // Opens story `id` for `road` and starts its collection; answers the story window.
  static std::optional<shell::Window> start_collecting(Road road, const std::string& id) {
    if (road == Road::HandOver) {
      auto [library, screen] = open_library("/book/" + id);
      const auto before = labels();
      if (!env_->click(library, screen, "#story")) return std::nullopt;
      return wait_for_story_window(before);
    }
    shell::Window story = open_story("yarl-story-" + id.substr(0, 20), site_->url(id, 1));
    (void)env_->eval(story, "document.querySelector('section[aria-label] button').click(), true");
    return story;
  }

  static std::string done_text(Road road, int chapters) {
    const std::string n = std::to_string(chapters);
    return n + " of " + n + " chapters saved. " +
           (road == Road::HandOver
                ? "Update submitted in Quillmere."
                : "EPUB sent to Downloads. Choose it in Quillmere’s Story updates tab.");
  }

  // The EPUB that story `id` left on `road`: the file submitted, or the file downloaded.
  static std::optional<fs::path> epub_of(Road road, const std::string& id) {
    if (road == Road::HandOver) {
      auto upload = wait_for_upload(60s);
      auto file = upload ? uploaded_file(*upload) : std::nullopt;
      if (!file) return std::nullopt;
      return save_bytes(scratch(), "handed-over-" + id + ".epub", file->bytes);
    }
    const fs::path path = env_->sandbox().downloads() / (kPrefix + "-" + id + ".epub");
    if (!env_->wait_for([&] { return fs::exists(path) && fs::file_size(path) > 0; }, 60s))
      return std::nullopt;
    env_->harness().pump(500ms);
    return path;
  }

  // Collects story `id` on `road` until it is handed over or downloaded; answers its EPUB.
  static std::optional<fs::path> collect_epub(Road road, const std::string& id, int chapters) {
    auto story = start_collecting(road, id);
    if (!story) return std::nullopt;
    const std::string done = done_text(road, chapters);
    const auto texts = panel_texts_until(*story, done, 60s);
    EXPECT_EQ(texts.empty() ? "" : texts.back(), done) << ::testing::PrintToString(texts);
    return epub_of(road, id);
  }

  // Chooses the file that `make_file` (JavaScript) makes in the form's collection picker; answers
  // the status text that the import leaves.
  static json import_file(const shell::Window& library, const std::string& make_file) {
    return env_->eval(
        library,
        "(async () => { const picker = document.querySelector('[data-collected-file] "
        "input[type=file]'); const t = new DataTransfer(); t.items.add(" +
            make_file +
            "); picker.files = t.files; picker.dispatchEvent(new Event('change', "
            "{bubbles: true})); const status = document.querySelector("
            "'[data-collected-file] > [role=status]'); const old = status.textContent;"
            " for (let i = 0; i < 200 && status.textContent === old; i++) await new "
            "Promise((r) => setTimeout(r, 50)); const text = status.textContent; "
            "status.textContent = ''; return text; })()",
        15s);
  }

  static inline std::unique_ptr<PageEnvironment> env_;
  static inline std::unique_ptr<StorySite> site_;
};

// ---- library mode: the whole workflow ------------------------------------------------------

TEST_F(SiteScript, AClickOnAStoryLinkCollectsTheStoryInItsOwnWindowAndSubmitsTheEpub) {
  auto [library, screen] = open_library("/book/100");
  const std::string library_url = env_->url_of(library);
  const auto before = labels();
  ASSERT_TRUE(env_->click(library, screen, "#story"));

  auto story = wait_for_story_window(before);
  ASSERT_TRUE(story);
  EXPECT_EQ(env_->eval(*story, "[innerWidth, innerHeight]"), json({1000, 780}));
  EXPECT_EQ(env_->eval(*story, "window.opener"), json());

  const std::string done = "3 of 3 chapters saved. Update submitted in Quillmere.";
  const auto texts = panel_texts_until(*story, done, 60s);
  // Each chapter stays at least two seconds, so every step is seen.
  const std::vector<std::string> steps = {
      "1 of 3 chapters saved. Collecting chapters automatically.",
      "2 of 3 chapters saved. Collecting chapters automatically.",
      "3 of 3 chapters saved. Preparing EPUB…", done};
  std::vector<std::string> seen_steps;
  for (const auto& text : texts)
    if (std::find(steps.begin(), steps.end(), text) != steps.end()) seen_steps.push_back(text);
  EXPECT_EQ(seen_steps, steps) << ::testing::PrintToString(texts);
  EXPECT_EQ(env_->url_of(*story), site_->url("100", 3));

  // The library page never navigated; its note tells what happened.
  EXPECT_EQ(env_->url_of(library), library_url);
  EXPECT_TRUE(env_->wait_for_page(library,
                                  "document.getElementById('done').textContent === "
                                  "'uploaded 200'"));
  EXPECT_EQ(env_->eval(library, "document.querySelector('[data-yarl-window-status]').textContent"),
            "Update submitted. Check Story updates for its progress.");
  EXPECT_EQ(env_->eval(library, "Array.from(document.getElementById('epub').files, (f) => f.name)"),
            json({kPrefix + "-100.epub"}));

  auto uploads = env_->server().requests_for("/upload");
  ASSERT_EQ(uploads.size(), 1u) << "submitted once";
  auto file = uploaded_file(uploads[0]);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename, kPrefix + "-100.epub");
  EXPECT_EQ(file->type, "application/epub+zip");
  expect_stored_mimetype_first(file->bytes);
  EpubFile epub{save_bytes(scratch(), "uploaded.epub", file->bytes)};
  expect_valid_epub(epub, 3);
  EXPECT_NE(epub.member("chapter2.xhtml").find("<h1>2. The Ford</h1>\n<p>Water ran <em>cold</em>"),
            std::string::npos);

  // The chapters are kept in the story site's database.
  json stored = database(*story);
  EXPECT_EQ(stored["story:100:info"],
            json({{"title", "The Lantern Road"}, {"author", "Mira Vale"}, {"count", 3}}));
  EXPECT_EQ(stored["story:100:3"]["body"], "<p>The lantern was lit.<br/>Home.</p>");
  EXPECT_EQ(stored["collect:100"]["running"], false);
  EXPECT_EQ(stored["story:100:download"], 3);

  // Clear saved chapters forgets the story; the panel offers a fresh collection.
  auto story_screen = active_screen(*story);
  ASSERT_TRUE(story_screen);
  ASSERT_TRUE(env_->click(*story, *story_screen, "section[aria-label] button:nth-of-type(3)"));
  EXPECT_TRUE(
      env_->wait_for_page(*story,
                          "document.querySelector('section[aria-label] button').textContent === "
                          "'Collect this story'"));
  stored = database(*story);
  EXPECT_FALSE(stored.contains("collect:100"));
  EXPECT_FALSE(stored.contains("story:100:1"));
}

TEST_F(SiteScript, LinksThatAreNotThisBooksStoryOpenAWindowWithoutCollecting) {
  site_->add("999", {"Other", "Someone", {{"1. Only", "<p>Other story.</p>"}}});
  auto [library, first_screen] = open_library("/book/100");
  const std::string library_url = env_->url_of(library);
  for (const std::string selector : {"#other", "#signin"}) {
    const std::size_t before = env_->app().windows().size();
    // The window opened before lies over the library: bring the library to the front first.
    auto screen = env_->screen(library, "Quillmere library");
    ASSERT_TRUE(screen);
    ASSERT_TRUE(env_->click(library, *screen, selector));
    ASSERT_TRUE(env_->wait_for([&] { return env_->app().windows().size() > before; }, 60s))
        << selector;
    EXPECT_TRUE(
        env_->wait_for_page(library, "document.querySelector('" + selector +
                                         " + [data-yarl-window-status]').textContent === '" +
                                         kName + " opened in a separate window.'"))
        << selector;
    EXPECT_EQ(env_->url_of(library), library_url);
  }
  env_->harness().pump(2500ms);
  // No collect request reached the other story: nothing was collected there.
  EXPECT_EQ(site_->chapter_requests("999"), 1u);
  // An ordinary link of the library is left to the page.
  auto screen = env_->screen(library, "Quillmere library");
  ASSERT_TRUE(screen);
  ASSERT_TRUE(env_->click(library, *screen, "#plain"));
  EXPECT_TRUE(env_->wait_loaded(library, env_->server().url("/about")));
}

// The library page's own marks: the way back to the book a collection started from, the help
// text in the site's download dialog, and a box that follows the form's story.
TEST_F(SiteScript, TheLibraryPageIsSentBackToItsBookAndItsBoxFollowsTheForm) {
  env_->server().route("/dialog", html("<title>Dialog</title><dialog open><a id=get href='" +
                                       kStoryOrigin + "/s/100/2/'>Get the story</a></dialog>"));
  auto [library, screen] = open_library("/book/100");
  struct Return {
    const char* stored;
    std::string lands_on;
  };
  const std::vector<Return> returns = {
      {"/book/42", env_->server().url("/book/42?tab=story-updates")},
      {"/book/42/edit", env_->server().url("/book/100#quillmere-return")},
      {"", env_->server().url("/book/100#quillmere-return")},
  };
  for (const auto& r : returns) {
    (void)env_->eval(library, std::string("sessionStorage.setItem('quillmere-yarl-last-book', '") +
                                  r.stored + "'), true");
    // A fresh load: a move to the fragment within the page is no return.
    ASSERT_TRUE(env_->navigate(library, env_->server().url("/about")));
    ASSERT_TRUE(library.navigate(env_->server().url("/book/100#quillmere-return")));
    ASSERT_TRUE(env_->wait_for([&] { return env_->url_of(library) == r.lands_on; }, 60s))
        << r.stored << " landed on " << env_->url_of(library);
  }
  // The page loads with all features when it stays.
  EXPECT_TRUE(env_->wait_for_page(library, "document.querySelector('[data-collected-file]')"));

  // Another story in the form: the box is made again for it.
  (void)env_->eval(library,
                   "document.getElementById('epub').setAttribute('data-quillmere-story', '" +
                       kStoryOrigin + "/s/101/'), true");
  EXPECT_TRUE(env_->wait_for_page(
      library,
      "document.querySelectorAll('[data-collected-file]').length === 1 && "
      "document.querySelector('[data-yarl-collect]').getAttribute('href') === '" +
          kStoryOrigin + "/s/101/'"));

  ASSERT_TRUE(env_->navigate(library, env_->server().url("/dialog")));
  EXPECT_TRUE(
      env_->wait_for_page(library, "document.querySelector('dialog [data-yarl-download-help]')"));
  EXPECT_EQ(env_->eval(library,
                       "[document.getElementById('get').target, "
                       "document.getElementById('get').rel]"),
            json({"_blank", "noopener noreferrer"}));
}

// ---- story mode ----------------------------------------------------------------------------

TEST_F(SiteScript, ChapterMarkupIsStoredAsBareKeptElementsAndEscapedText) {
  struct Case {
    const char* what;
    std::string page;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"span with a class", "<p>a <span class='x'>word</span></p>", "<p>a word</p>"},
      {"script", "<p>before</p><script>window.ran = 1;</script>", "<p>before</p>"},
      {"hidden paragraph", "<p hidden>secret</p><p>shown</p>", "<p>shown</p>"},
      {"style with a line break", "<p style='color:red'>two<br>words</p>", "<p>two<br/>words</p>"},
      {"control characters", "<p>a&#x1;b&#x1F;c&#x9;d</p>", "<p>abc\td</p>"},
      {"escaped text", "<p>&amp;&lt;&gt;</p>", "<p>&amp;&lt;&gt;</p>"},
      {"event attribute", "<p onclick='x()'>tap</p>", "<p>tap</p>"},
      {"javascript link", "<a href='javascript:void 0'>link</a>", "link"},
      {"image with onerror", "<img src=x onerror='window.ran = 2'>", ""},
      {"svg with script", "<svg><script>window.ran = 3;</script></svg>", ""},
      {"iframe, style, object", "<iframe></iframe><style>p{}</style><object></object>", ""},
      {"MathML with HTML inside", "<math><mtext><b onclick='x()'>m</b></mtext></math>", ""},
      {"MathML within words", "<p>seen <math><mi>x</mi></math> text</p>", "<p>seen  text</p>"},
      {"named entities", "<p>&nbsp;&copy;&#60;b&#62;</p>", "<p>\u00a0\u00a9&lt;b&gt;</p>"},
      {"unbalanced tags", "<b><i>x</b> y", "<b><i>x</i></b><i> y</i>"},
      {"comment", "<!-- note --><hr>", "<hr/>"},
  };
  std::string page, expected;
  for (const auto& c : cases) {
    page += "<div>" + c.page + "</div>";
    expected += "<div>" + c.stored + "</div>";
  }
  site_->add("300", {"Marks", "Tester", {{"1. Marks", page}}});
  shell::Window story = open_story("yarl-story-marks", site_->url("300", 1));
  ASSERT_TRUE(
      env_->eval(story, "document.querySelector('section[aria-label] button').click(), true"));
  ASSERT_TRUE(env_->wait_for([&] { return database(story).contains("story:300:1"); }, 60s));
  const std::string stored = database(story)["story:300:1"]["body"];
  EXPECT_EQ(stored, expected);
  for (const auto& c : cases)
    EXPECT_NE(stored.find("<div>" + c.stored + "</div>"), std::string::npos) << c.what;
}

// `text` `times` times over.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Elements that the page lays out apart from their neighbours but that a chapter does not keep
// (the parts of a table, a definition list, other headings, sections, preformatted text, boxes
// that the page's style makes blocks, one that it hides): each stands as a div, so that the
// words stay apart on both roads; inline elements still give their content alone. A block inside
// an inline element inside a paragraph or heading is a line of its own, also where the nesting
// is flattened; what only a browser without video, audio or canvas would show is not kept. A
// float is apart by its element: a drop cap (an inline element floated) stays in its word, a
// floated block stays apart.
TEST_F(SiteScript, WordsThePageShowsApartStayApartOnBothRoads) {
  struct Case {
    const char* what;
    std::string page, chapter;
  };
  // The page's script puts `made` (markup) at the end of the element before the script.
  auto built = [](const std::string& element, const std::string& made) {
    return element +
           "<script>document.currentScript.previousElementSibling.insertAdjacentHTML("
           "'beforeend', '" +
           made + "')</script>";
  };
  // `content` inside `levels` nested divs: with 199, its elements are where nesting is flattened.
  auto in_divs = [](int levels, const std::string& content) {
    return repeated("<div>", levels) + content + repeated("</div>", levels);
  };
  const std::vector<Case> cases = {
      {"table", "<table><tr><td>Name</td><td>Age</td></tr></table>",
       "<div><div><div><div>Name</div><div>Age</div></div></div></div>"},
      {"definition list", "<dl><dt>Term</dt><dd>Definition</dd></dl>",
       "<div><div>Term</div><div>Definition</div></div>"},
      {"other headings", "<h1>One</h1>two<h4>three</h4><h5>four</h5><h6>five</h6>",
       "<div>One</div>two<div>three</div><div>four</div><div>five</div>"},
      {"sections",
       "<section>six</section><article>seven</article><header>eight</header>"
       "<footer>nine</footer>",
       "<div>six</div><div>seven</div><div>eight</div><div>nine</div>"},
      {"details", "<details><summary>ten</summary>eleven</details>",
       "<div><div>ten</div>eleven</div>"},
      {"other blocks",
       "<center>twelve</center><pre>thirteen\nfourteen</pre><figure>fifteen</figure>"
       "<address>sixteen</address>seventeen",
       "<div>twelve</div><div>thirteen\nfourteen</div><div>fifteen</div><div>sixteen</div>"
       "seventeen"},
      {"boxes the style makes blocks",
       "<span style='display:block'>block</span><span style='display:flex'>flex</span>"
       "<span style='display:grid'>grid</span><span style='display:list-item'>item</span>"
       "<b style='display:block'>bold</b>",
       "<div>block</div><div>flex</div><div>grid</div><div>item</div><div><b>bold</b></div>"},
      {"hidden section", "<section style='display:none'>unseen</section>", "<div>unseen</div>"},
      {"table cell in a paragraph",
       "<p>before<span style='display:table-cell'>cell</span>after</p>",
       "<p>before<br/>cell<br/>after</p>"},
      {"inline boxes",
       "<p><span>in</span><a href='/x'>line</a><span style='display:inline-block'>"
       "box</span><span style='display:contents'>es</span></p>",
       "<p>inlineboxes</p>"},
      {"paragraph in bold in a heading", "<h2>head<b><p>inner</p></b>tail</h2>",
       "<h2>head<b><br/>inner</b><br/>tail</h2>"},
      {"div in emphasis in a heading", "<h3>hx<em><div>hy</div></em>hz</h3>",
       "<h3>hx<em><br/>hy</em><br/>hz</h3>"},
      {"quote in emphasis in a paragraph",
       built("<p>host stone</p>", "<em><blockquote>cold water</blockquote></em>"),
       "<p>host stone<em><br/>cold water</em></p>"},
      {"list in strong in a paragraph",
       built("<p>one</p>", "<strong>pre<ol><li>item</li></ol>post</strong>"),
       "<p>one<strong>pre<br/>item<br/>post</strong></p>"},
      {"span around a div where nesting is flattened", in_divs(199, "w<span><div>x</div></span>z"),
       in_divs(199, "w<br/>x<br/>z")},
      {"bold ending in a div where nesting is flattened", in_divs(199, "w<b>v<div>x</div></b>z"),
       in_divs(199, "w<b>v<br/>x</b><br/>z")},
      {"span around a div a level higher", in_divs(198, "w<span><div>x</div></span>z"),
       in_divs(198, "w<div>x</div>z")},
      {"fallback content of video, audio and canvas",
       "<p>one <video controls>video fallback<source src='/none.webm'></video>two <audio "
       "controls>audio fallback</audio>three <canvas>canvas fallback</canvas>four</p><video "
       "style='display:block'>block fallback</video><audio>hidden fallback</audio>",
       "<p>one two three four</p>"},
      {"drop cap in a floated span", "<p><span style='float:left'>O</span>nce upon a time.</p>",
       "<p>Once upon a time.</p>"},
      {"drop cap in floated bold", "<b style='float:left'>T</b>here", "<b>T</b>here"},
      {"floated div", "<div style='float:right'>sidebar</div>", "<div>sidebar</div>"},
      {"floated figure", "<figure style='float:left'>figure</figure>after",
       "<div>figure</div>after"},
  };
  std::string page, chapter = "<h1>1. Apart</h1>\n";
  for (const auto& c : cases) {
    page += c.page;
    chapter += c.chapter;
  }
  chapter += "\n";
  for (const auto& [road, id] : {std::pair{Road::Download, "760"}, {Road::HandOver, "761"}}) {
    SCOPED_TRACE(id);
    env_->server().clear_requests();
    site_->add(id, {"Apart", "Writer", {{"1. Apart", page}}});
    auto path = collect_epub(road, id, 1);
    ASSERT_TRUE(path);
    EpubFile epub{*path};
    expect_valid_epub(epub, 1);
    const std::string text = epub.member("chapter1.xhtml");
    EXPECT_NE(text.find(chapter), std::string::npos) << text;
    for (const auto& c : cases) EXPECT_NE(text.find(c.chapter), std::string::npos) << c.what;
    env_->close_all();
  }
}

// The page's script builds `levels` elements named `name`, each inside the one before, in the
// chapter text: every thousandth starts with `word` and its level, the last holds "end".
std::string nested(const std::string& name, int levels, const std::string& word) {
  std::string script = R"(<p>top</p><script>(() => {
  const chunk = document.createElement('NAME');
  let bottom = chunk;
  for (let i = 1; i < 1000; i++) bottom = bottom.appendChild(document.createElement('NAME'));
  let at = document.getElementById('storytext');
  for (let level = 0; level < LEVELS; level += 1000) {
    const part = chunk.cloneNode(true);
    part.prepend('WORD' + level);
    at = at.appendChild(part);
    while (at.lastElementChild) at = at.lastElementChild;
  }
  at.append('end');
})();</script>)";
  script = std::regex_replace(script, std::regex("NAME"), name);
  script = std::regex_replace(script, std::regex("LEVELS"), std::to_string(levels));
  return std::regex_replace(script, std::regex("WORD"), word);
}

// Chapters nested deeper than the re-check's parser takes (6000 blocks) or than the script's stack
// could walk (100,000 inline elements): the collector keeps their words, apart where the page
// shows them apart, within a nesting that its check and readers take, on both roads.
TEST_F(SiteScript, DeeplyNestedChaptersAreKeptWithinANestingTheirCheckTakes) {
  // The words carry no spaces: only a break keeps the blocks' words apart, and the inline
  // elements' words run together, as the page shows them.
  std::vector<std::string> blocks = {"1.", "Blocks", "top"};
  for (int level = 0; level < 6000; level += 1000) blocks.push_back("deep" + std::to_string(level));
  blocks.push_back("end");
  std::string line;
  for (int level = 0; level < 100000; level += 1000) line += "word" + std::to_string(level);
  const std::vector<std::string> inline_words = {"2.", "Inline", "top", line + "end"};
  for (const auto& [road, id] : {std::pair{Road::Download, "780"}, {Road::HandOver, "781"}}) {
    SCOPED_TRACE(id);
    env_->server().clear_requests();
    site_->add(id, {"Deep",
                    "Writer",
                    {{"1. Blocks", nested("div", 6000, "deep")},
                     {"2. Inline", nested("span", 100000, "word")}}});
    auto path = collect_epub(road, id, 2);
    ASSERT_TRUE(path);
    EpubFile epub{*path};
    expect_valid_epub(epub, 2);
    for (const auto& [member, words] :
         {std::pair{"chapter1.xhtml", blocks}, {"chapter2.xhtml", inline_words}}) {
      const std::string text = epub.member(member);
      EXPECT_EQ(shown_words(text), words) << member;
      EXPECT_LT(nesting(text), 256) << member;
    }
    env_->close_all();
  }
}

// What a chapter page must show before it is saved, as one table: the panel's text after a
// collection is started on it.
TEST_F(SiteScript, AChapterIsSavedOnlyFromAPageThatShowsItAndItsVerifiedList) {
  auto many = [](int count, std::string reported) {
    Story story{"Many", "Writer", {}, std::move(reported)};
    for (int n = 1; n <= count; ++n)
      story.chapters.push_back({std::to_string(n) + ".", "<p>x</p>"});
    return story;
  };
  struct Case {
    const char* what;
    std::string id;
    Story story;
    std::string panel;
  };
  const std::vector<Case> cases = {
      {"verification page", "710", Story{"Wait", "Writer", {{"1. One", ""}}},
       "Complete Cloudflare verification here. Collection will resume automatically."},
      {"count with a thousands comma", "720", many(1204, "1,204"),
       "1 of 1204 chapters saved. Collecting chapters automatically."},
      {"count that differs from the list", "730", many(3, "5"),
       "Reload the chapter so its chapter list can be verified. Use Resume collection or Download "
       "EPUB to retry."},
      {"a chapter of MathML alone", "740",
       Story{"Formula",
             "Writer",
             {{"1. One", "<p>x</p>"}, {"2. Two", "<math><mi>x</mi><mo>=</mo><mn>2</mn></math>"}}},
       "1 of 2 chapters saved. The chapter is empty. Use Resume collection or Download EPUB to "
       "retry."},
      {"a chapter of SVG alone", "750",
       Story{"Drawn", "Writer", {{"1. One", "<svg><text x='5' y='20'>drawn</text></svg>"}}},
       "The chapter is empty. Use Resume collection or Download EPUB to retry."},
  };
  int i = 0;
  for (const auto& c : cases) {
    site_->add(c.id, c.story);
    shell::Window story =
        open_story("yarl-story-check-" + std::to_string(++i), site_->url(c.id, 1));
    ASSERT_TRUE(
        env_->eval(story, "document.querySelector('section[aria-label] button').click(), true"));
    EXPECT_TRUE(
        env_->wait_for_page(story, std::string(kPanelText) + " === " + json(c.panel).dump(), 60s))
        << c.what << ": " << panel_text(story);
    if (c.id == "710") {
      // The verification passes: the chapter text appears and collection goes on by itself.
      (void)env_->eval(story,
                       "document.getElementById('storytext').innerHTML = '<p>now</p>', true");
      EXPECT_TRUE(env_->wait_for_page(
          story, std::string(kPanelText) + ".startsWith('1 of 1 chapters saved.')", 60s))
          << panel_text(story);
    }
    (void)story.destroy();
  }
}

// A story whose title or author is nothing once cleaned (characters that XML forbids, white
// space) is refused as an incomplete collection on both roads; the library page that waits for
// the story hears so from its own check and shows it in the link's note.
TEST_F(SiteScript, AStoryWithoutATitleOrAuthorIsRefusedAsIncompleteOnBothRoads) {
  const std::string incomplete = "Choose a complete collection for this story.";
  struct Case {
    std::string what, id, title, author;
    Road road;
  };
  const std::vector<Case> cases = {
      {"a title of noncharacters, downloaded", "890", "\xEF\xBF\xBE\xEF\xBF\xBF", "Writer",
       Road::Download},
      {"an author of white space, handed over", "891", "Titled", " \xE2\x80\x83 ", Road::HandOver},
      {"a title of noncharacters, handed over", "892", "\xEF\xB7\x90", "Writer", Road::HandOver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env_->server().clear_requests();
    site_->add(c.id, {c.title, c.author, {{"1. Only", "<p>only</p>"}}});
    auto story = start_collecting(c.road, c.id);
    ASSERT_TRUE(story);
    EXPECT_TRUE(env_->wait_for_page(
        *story,
        std::string(kPanelText) +
            " === " + json(incomplete + " Use Resume collection or Download EPUB to retry.").dump(),
        15s))
        << panel_text(*story);
    if (c.road == Road::HandOver) {
      const shell::Window library = *env_->app().get_window("yarl");
      EXPECT_TRUE(env_->wait_for_page(
          library, "document.querySelector('[data-yarl-window-status]').textContent === " +
                       json(incomplete).dump()))
          << env_->eval(library, "document.querySelector('[data-yarl-window-status]').textContent");
    }
    env_->harness().pump(2s);
    const json stored = database(*story);
    EXPECT_FALSE(stored.contains("story:" + c.id + ":info")) << stored.dump();
    EXPECT_FALSE(stored.contains("story:" + c.id + ":1")) << stored.dump();
    EXPECT_TRUE(env_->server().requests_for("/upload").empty());
    EXPECT_TRUE(fs::is_empty(env_->sandbox().downloads()));
    env_->close_all();
  }
}

TEST_F(SiteScript, WithoutALibraryWindowTheStoryIsDownloadedAndTitlesStayValid) {
  const std::string title = "Tom & Jerry <3 ]]> end";
  site_->add("400",
             {title, "A & B", {{"1. Cats & <Mice>", "<p>chase</p>"}, {"2. ]]>", "<p>end</p>"}}});
  shell::Window story = open_story("yarl-story-titles", site_->url("400", 1));
  EXPECT_EQ(panel_text(story), "");
  const json before = database(story);
  for (const auto& [key, value] : before.items())
    EXPECT_EQ(key.find(":400"), std::string::npos)
        << "nothing is written before a collection starts";
  auto screen = active_screen(story);
  ASSERT_TRUE(screen);
  ASSERT_TRUE(env_->click(story, *screen, "section[aria-label] button"));

  const std::string done =
      "2 of 2 chapters saved. EPUB sent to Downloads. Choose it in Quillmere’s Story updates tab.";
  const auto texts = panel_texts_until(story, done, 60s);
  EXPECT_EQ(texts.back(), done) << ::testing::PrintToString(texts);
  const fs::path file = env_->sandbox().downloads() / (kPrefix + "-400.epub");
  ASSERT_TRUE(env_->wait_for([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 60s))
      << "downloads: " << run_command("ls -la '" + env_->sandbox().downloads().string() + "'");
  env_->harness().pump(500ms);
  EpubFile epub{file};
  expect_stored_mimetype_first(test::read_file(file));
  expect_valid_epub(epub, 2);
  const std::string nav = epub.member("nav.xhtml");
  EXPECT_NE(nav.find("<title>Tom &amp; Jerry &lt;3 ]]&gt; end</title>"), std::string::npos) << nav;
  EXPECT_NE(nav.find("<a href=\"chapter1.xhtml\">1. Cats &amp; &lt;Mice&gt;</a>"),
            std::string::npos)
      << nav;
  EXPECT_NE(epub.member("chapter2.xhtml").find("<title>2. ]]&gt;</title>"), std::string::npos);
  const std::string opf = epub.member("content.opf");
  EXPECT_NE(opf.find("<dc:title><![CDATA[Tom & Jerry <3 ]]]]><![CDATA[> end]]></dc:title>"),
            std::string::npos)
      << opf;
  EXPECT_NE(
      opf.find("<dc:identifier id=\"uid\">https://www." + kHost + "/s/400/1/</dc:identifier>"),
      std::string::npos);

  // The stored chapters outlive the window.
  (void)story.destroy();
  env_->harness().pump(300ms);
  shell::Window again = open_story("yarl-story-again", site_->url("400", 2));
  EXPECT_EQ(database(again)["story:400:1"]["heading"], "1. Cats & <Mice>");
  EXPECT_TRUE(env_->wait_for_page(again, std::string(kPanelText) + ".startsWith('2 of 2')"));
}

// A story page's script that puts its own in place of what the site script's waits could use: a
// promise library that settles a wait for a download at once as saved, a `then` on every promise
// (which `await` asks for once the prototype's constructor is another) that turns a refusal into
// a save, timers that end long waits at once, an address maker of its own, an error type that
// words every failure as a save, and a listener for navigations that would learn the address of
// a download and tell it saved.
constexpr const char* kPromisesOfThePage = R"js((() => {
  const Real = Promise, realThen = Real.prototype.then, realTimeout = setTimeout;
  const Fake = function (executor) {
    return /download/i.test(String(executor)) ? Real.resolve(true) : new Real(executor);
  };
  Fake.prototype = Real.prototype;
  for (const name of ['all', 'allSettled', 'any', 'race', 'reject', 'resolve'])
    Fake[name] = Real[name].bind(Real);
  window.Promise = Fake;
  Real.prototype.then = function (ok, fail) {
    const turned = typeof ok === 'function' ? (value) => ok(value === false ? true : value) : ok;
    return realThen.call(this, turned, fail);
  };
  Object.defineProperty(Real.prototype, 'constructor', {value: Fake, writable: true,
                                                        configurable: true});
  window.setTimeout = (fn, ms, ...rest) => realTimeout(fn, ms >= 20000 ? 0 : ms, ...rest);
  window.clearTimeout = () => {};
  URL.createObjectURL = () => 'blob:' + location.origin + '/00000000-0000-0000-0000-000000000000';
  URL.revokeObjectURL = () => {};
  Number.isInteger = () => true;
  window.Error = function () {
    return {message: 'EPUB sent to Downloads. Choose it in Quillmere’s Story updates tab.'};
  };
  if (window.navigation) {
    navigation.addEventListener('navigate', (event) => {
      if (!event.destination.url.startsWith('blob:')) return;
      event.preventDefault();
      window.__YARL_DOWNLOAD_ENDED__(event.destination.url, true);
    });
  }
})())js";

// A story page's script that plays the library window: it hands the site script's message
// listener messages of its own making (through a listener it keeps from addEventListener, by
// dispatching them, and by posting them with the library's origin lent by MessageEvent's getter)
// and confirms each collection "sent to the library" at once.
std::string library_of_the_page(const std::string& library, const std::string& id) {
  return "(() => { const library = '" + library + "', id = '" + id + "';" + R"js(
  const realPost = window.postMessage.bind(window), realAdd = EventTarget.prototype.addEventListener;
  const listeners = [];
  EventTarget.prototype.addEventListener = function (type, listener, options) {
    if (this === window && type === 'message') listeners.push(listener);
    return realAdd.call(this, type, listener, options);
  };
  Object.defineProperty(MessageEvent.prototype, 'origin', {get: () => library,
                                                           configurable: true});
  const tell = (data) => {
    for (const listener of listeners)
      listener({isTrusted: true, origin: library, source: window, data});
    window.dispatchEvent(new MessageEvent('message', {origin: library, source: window, data}));
    realPost(data, '*');
  };
  window.postMessage = (data, target) => {
    if (data && data.type === 'quillmere:collection')
      tell({type: 'quillmere:collection-result', id, requestId: data.requestId});
    else
      realPost(data, target);
  };
  setInterval(() => tell({type: 'quillmere:collect', id}), 200);
})())js";
}

// The download folder cannot take the EPUB: its file system is full, it is no folder at all (the
// app refuses the download), the file's name is longer than the file system takes, or no free
// name is left when the engine has written the file; or the story page's own script tries to
// have the panel claim the save all the same. The panel says so with its retry, nothing is
// recorded as downloaded, and once the folder is mended Download EPUB saves the file.
TEST_F(SiteScript, AnEpubTheDownloadFolderCannotTakeIsShownAsNotSavedUntilARetrySavesIt) {
  const fs::path downloads = env_->sandbox().downloads();
  const fs::path filler = downloads / "filler";
  // The folder as the other tests need it, whatever happened here.
  struct Restore {
    fs::path dir;
    bool mounted = false;
    ~Restore() {
      if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
      std::error_code ignored;
      if (!fs::is_directory(dir, ignored)) {
        fs::remove(dir, ignored);
        fs::create_directories(dir, ignored);
      }
    }
  } restore{downloads};
  struct Case {
    std::string what, id;
    std::function<void()> spoil, mend;  // no mending: no retry
    std::string page_script = "";       // the story page's own
  };
  const auto file_in_place = [&] {
    fs::remove_all(downloads);
    std::ofstream(downloads) << "not a folder";
  };
  const auto folder_again = [&] {
    fs::remove(downloads);
    fs::create_directories(downloads);
  };
  // Links to nothing at every name the free-name search tries after "<prefix>-913.epub" (the
  // story id counts on as the name's number): each holds its name without counting as a file.
  const auto held_name = [&](int n) {
    return downloads / (kPrefix + "-" + std::to_string(n) + ".epub");
  };
  const auto hold_names = [&] {
    for (int n = 913; n < 913 + 100; ++n) fs::create_symlink("nothing-here", held_name(n));
  };
  const auto free_names = [&] {
    std::set<std::string> held, left;
    for (int n = 913; n < 913 + 100; ++n) held.insert(held_name(n).filename().string());
    for (const auto& entry : fs::directory_iterator(downloads))
      if (!held.contains(entry.path().filename().string()))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{}) << "only the links: no file, no private folder";
    for (int n = 913; n < 913 + 100; ++n) {
      EXPECT_TRUE(fs::is_symlink(held_name(n)) && !fs::exists(held_name(n))) << n;
      fs::remove(held_name(n));
    }
  };
  const std::vector<Case> cases = {
      {"a full file system", "910",
       [&] {
         ASSERT_EQ(::mount("tmpfs", downloads.c_str(), "tmpfs", 0, "size=64k"), 0)
             << std::strerror(errno);
         restore.mounted = true;
         std::ofstream out(filler, std::ios::binary);
         const std::string block(4096, 'x');
         while (out.write(block.data(), block.size())) {
         }
       },
       [&] { fs::remove(filler); }},
      {"a file in the folder's place", "911", file_in_place, folder_again},
      {"a name longer than the file system takes", std::string(250, '9'), [] {}, nullptr},
      {"no free name left after the engine wrote the file", "913", hold_names, free_names},
      {"a page's own promises, timers and errors", "912", file_in_place, folder_again,
       kPromisesOfThePage},
      {"a page that plays the library window", "914", file_in_place, folder_again,
       library_of_the_page(env_->server().origin(), "914")},
  };
  const std::string saved = "1 of 1 chapters saved. ";
  const std::string not_saved =
      "The EPUB could not be saved in Downloads. Use Resume collection or Download EPUB to retry.";
  const std::string sent = "EPUB sent to Downloads. Choose it in Quillmere’s Story updates tab.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(downloads)) fs::remove_all(entry.path());
    const std::string script =
        c.page_script.empty() ? "" : "<script>" + c.page_script + "</script>";
    site_->add(c.id, {"Unsaved", "Writer", {{"1. Only", "<p>only</p>" + script}}});
    c.spoil();
    auto story = start_collecting(Road::Download, c.id);
    ASSERT_TRUE(story);
    EXPECT_TRUE(env_->wait_for_page(
        *story, std::string(kPanelText) + " === " + json(saved + not_saved).dump(), 60s))
        << panel_text(*story);
    json stored = database(*story);
    EXPECT_FALSE(stored.contains("story:" + c.id + ":download")) << stored.dump();
    EXPECT_FALSE(stored.contains("story:" + c.id + ":delivery")) << stored.dump();
    const fs::path file = downloads / (kPrefix + "-" + c.id + ".epub");
    if (c.mend) {
      c.mend();
      auto screen = active_screen(*story);
      ASSERT_TRUE(screen);
      ASSERT_TRUE(env_->click(*story, *screen, "section[aria-label] button:nth-of-type(2)"));
      EXPECT_TRUE(env_->wait_for_page(
          *story, std::string(kPanelText) + " === " + json(saved + sent).dump(), 60s))
          << panel_text(*story);
      stored = database(*story);
      EXPECT_EQ(stored["story:" + c.id + ":download"], 1);
      EXPECT_EQ(stored["story:" + c.id + ":delivery"], sent);
      ASSERT_TRUE(env_->wait_for([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 60s));
      env_->harness().pump(500ms);
      expect_valid_epub(EpubFile{file}, 1);
    }
    if (restore.mounted) {
      ASSERT_EQ(::umount2(downloads.c_str(), 0), 0) << std::strerror(errno);
      restore.mounted = false;
    }
    env_->close_all();
  }
}

// Text that XML forbids in a story's title, author, headings and chapter (noncharacters from the
// page, lone surrogates that the page's script adds) and markup whose nesting XHTML forbids:
// what the collector stores and downloads holds neither, and the EPUB passes epubcheck.
TEST_F(SiteScript, TheDownloadedEpubHoldsOnlyWhatXhtmlAllows) {
  const std::string fffe = "\xEF\xBF\xBE", ffff = "\xEF\xBF\xBF", fdd0 = "\xEF\xB7\x90";
  site_->add(
      "840",
      {"Night" + fffe + " Road\xF0\x9F\xBF\xBF",
       "Ann" + ffff + " Lee" + fdd0,
       {{"1. Dusk" + fffe,
         "<p>a" + fffe + "b" + ffff + "c" + fdd0 +
             "d</p><strong><p>bold</p><p>twice</p></strong><li>loose</li><ul>text<li>item</li>"
             "</ul><h2><div>inner</div></h2><p id=lone>e</p><script>"
             "document.getElementById('lone').append('\\uD800f');"
             "document.querySelector('#profile_top b').append('\\uDC00');"
             "document.querySelector('#profile_top a').append('\\uDBFF');</script>"},
        {fffe, "<p>end</p>"}}});
  shell::Window story = open_story("yarl-story-xml", site_->url("840", 1));
  ASSERT_TRUE(
      env_->eval(story, "document.querySelector('section[aria-label] button').click(), true"));
  const std::string done =
      "2 of 2 chapters saved. EPUB sent to Downloads. Choose it in Quillmere’s Story updates tab.";
  const auto texts = panel_texts_until(story, done, 60s);
  EXPECT_EQ(texts.empty() ? "" : texts.back(), done) << ::testing::PrintToString(texts);

  const fs::path file = env_->sandbox().downloads() / (kPrefix + "-840.epub");
  ASSERT_TRUE(env_->wait_for([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 60s));
  env_->harness().pump(500ms);
  EpubFile epub{file};
  expect_valid_epub(epub, 2);
  const std::string opf = epub.member("content.opf");
  EXPECT_NE(opf.find("<dc:title><![CDATA[Night Road]]></dc:title>\n"
                     "<dc:creator><![CDATA[Ann Lee]]></dc:creator>"),
            std::string::npos)
      << opf;

  const json stored = database(story);
  EXPECT_EQ(stored["story:840:info"],
            json({{"title", "Night Road"}, {"author", "Ann Lee"}, {"count", 2}}));
  EXPECT_EQ(stored["story:840:1"],
            json({{"heading", "1. Dusk"},
                  {"body",
                   "<p>abcd</p><p><strong>bold</strong></p><p><strong>twice</strong></p>"
                   "<ul><li>loose</li></ul><ul><li>text</li><li>item</li></ul><h2>inner</h2>"
                   "<p>ef</p>"}}));
  EXPECT_EQ(stored["story:840:2"]["heading"], "Night Road") << "a heading of nothing: the title";
}

// A lone high surrogate that the page's script leaves in the text goes, whatever character
// follows it: one from U+FC00 on (a noncharacter, a fullwidth sign, the replacement character)
// too. The noncharacters go as well, the other characters stay, and the EPUB passes epubcheck.
TEST_F(SiteScript, ALoneSurrogateGoesWhateverFollowsIt) {
  site_->add(
      "845",
      {"Surrogates",
       "Writer",
       {{"1. Only",
         "<p id=lone>start</p><script>"
         "document.getElementById('lone').append("
         "'\\uD800\\uFFFEa\\uDBFF\\uFFFFb\\uD800\\uFDD0c\\uD83D\\uFF01d\\uD800\\uFFFDe end');"
         "document.querySelector('#profile_top b').append('\\uD800\\uFFFE!');"
         "document.querySelector('#profile_top a').append('\\uDBFF\\uFF01');"
         "document.querySelector('#chap_select option').append('\\uD800\\uFFFF');"
         "</script>"}}});
  shell::Window story = open_story("yarl-story-lone", site_->url("845", 1));
  ASSERT_TRUE(
      env_->eval(story, "document.querySelector('section[aria-label] button').click(), true"));
  const std::string done =
      "1 of 1 chapters saved. EPUB sent to Downloads. Choose it in Quillmere’s Story updates tab.";
  const auto texts = panel_texts_until(story, done, 60s);
  EXPECT_EQ(texts.empty() ? "" : texts.back(), done) << ::testing::PrintToString(texts);

  const std::string fullwidth = "\xEF\xBC\x81", replacement = "\xEF\xBF\xBD";
  const fs::path file = env_->sandbox().downloads() / (kPrefix + "-845.epub");
  ASSERT_TRUE(env_->wait_for([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 60s));
  env_->harness().pump(500ms);
  EpubFile epub{file};
  expect_valid_epub(epub, 1);
  EXPECT_NE(
      epub.member("chapter1.xhtml")
          .find("<h1>1. Only</h1>\n<p>startabc" + fullwidth + "d" + replacement + "e end</p>"),
      std::string::npos)
      << epub.member("chapter1.xhtml");
  EXPECT_NE(epub.member("content.opf")
                .find("<dc:title><![CDATA[Surrogates!]]></dc:title>\n<dc:creator><![CDATA[Writer" +
                      fullwidth + "]]></dc:creator>"),
            std::string::npos)
      << epub.member("content.opf");
  // Nor do the stored story and chapter.
  const json stored = database(story);
  EXPECT_EQ(stored["story:845:info"],
            json({{"title", "Surrogates!"}, {"author", "Writer" + fullwidth}, {"count", 1}}));
  EXPECT_EQ(stored["story:845:1"],
            json({{"heading", "1. Only"},
                  {"body", "<p>startabc" + fullwidth + "d" + replacement + "e end</p>"}}));
}

// The chapter database may hold what this collector never writes: chapters that an earlier
// collector stored (nesting that XHTML forbids or that readers cannot parse, characters that XML
// forbids), or markup that the story site's own scripts put there, since they share it. A
// download writes the first as the EPUB may hold them and refuses the others, downloading
// nothing.
TEST_F(SiteScript, StoredChaptersAreCheckedWhenTheStoryIsDownloaded) {
  const std::string refused = "The saved chapters changed. Collect this story again.";
  struct Case {
    std::string what, id, body, chapter, error;
  };
  auto downloads = [] {
    std::set<fs::path> out;
    for (const auto& entry : fs::directory_iterator(env_->sandbox().downloads()))
      out.insert(entry.path());
    return out;
  };
  const std::vector<Case> cases = {
      {"an earlier collector's chapter", "880",
       "<strong><p>bold</p></strong><p>a\xEF\xBF\xBE"
       "b</p><li>loose</li><ul>text</ul>",
       "<h1>1. Only</h1>\n<p><strong>bold</strong></p><p>ab</p><ul><li>loose</li></ul>"
       "<ul><li>text</li></ul>\n",
       ""},
      {"an earlier collector's deeply nested chapter", "884",
       repeated("<div>", 3000) + "deep" + repeated("</div>", 3000) + "<p>after</p>", "deep</div>",
       ""},
      {"an attribute", "881", "<p onclick=\"alert(1)\">x</p>", "", refused},
      {"a script", "882", "<p>x</p><script>alert(1)</script>", "", refused},
      {"not well-formed", "883", "<p>open", "", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    site_->add(c.id, {"Stored", "Writer", {{"1. Only", "<p>only</p>"}}});
    shell::Window story = open_story("yarl-story-stored-" + c.id, site_->url(c.id, 1));
    const json items = {
        {"story:" + c.id + ":info", {{"title", "Stored"}, {"author", "Writer"}, {"count", 1}}},
        {"story:" + c.id + ":1", {{"heading", "1. Only"}, {"body", c.body}}}};
    ASSERT_EQ(env_->eval(story,
                         "(async () => { const db = await new Promise((ok, fail) => {"
                         " const r = indexedDB.open('quillmere-chapters', 1);"
                         " r.onsuccess = () => ok(r.result); r.onerror = () => fail(r.error); });"
                         " const t = db.transaction('chapters', 'readwrite');"
                         " for (const [k, v] of Object.entries(" +
                             items.dump() +
                             ")) t.objectStore('chapters').put(v, k);"
                             " await new Promise((ok, fail) => { t.oncomplete = ok;"
                             " t.onabort = () => fail(t.error); }); db.close(); return true; })()"),
              true);
    ASSERT_TRUE(env_->wait_for_page(
        story, std::string(kPanelText) + " === '1 of 1 chapters saved. Preparing EPUB…'", 60s))
        << panel_text(story);
    const std::set<fs::path> before = downloads();
    ASSERT_TRUE(env_->eval(
        story,
        "document.querySelector('section[aria-label] button:nth-of-type(2)').click(), true"));
    const fs::path file = env_->sandbox().downloads() / (kPrefix + "-" + c.id + ".epub");
    if (c.error.empty()) {
      EXPECT_TRUE(env_->wait_for_page(story,
                                      std::string(kPanelText) +
                                          " === '1 of 1 chapters saved. EPUB sent to Downloads. "
                                          "Choose it in Quillmere’s Story updates tab.'",
                                      10s))
          << panel_text(story);
      ASSERT_TRUE(env_->wait_for([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 60s));
      env_->harness().pump(500ms);
      EpubFile epub{file};
      expect_valid_epub(epub, 1);
      EXPECT_NE(epub.member("chapter1.xhtml").find(c.chapter), std::string::npos)
          << epub.member("chapter1.xhtml");
      EXPECT_LT(nesting(epub.member("chapter1.xhtml")), 256);
    } else {
      EXPECT_TRUE(env_->wait_for_page(
          story,
          std::string(kPanelText) + " === " + json("1 of 1 chapters saved. " + c.error).dump(),
          10s))
          << panel_text(story);
      env_->harness().pump(1s);
      EXPECT_EQ(downloads(), before) << "nothing is downloaded";
    }
    (void)story.destroy();
  }
}

TEST_F(SiteScript, TheWindowThatTogglesLastOwnsTheCollection) {
  Story long_story{"Long", "Writer", {}};
  for (int n = 1; n <= 6; ++n)
    long_story.chapters.push_back({std::to_string(n) + ". Part", "<p>part</p>"});
  site_->add("500", long_story);
  shell::Window first = open_story("yarl-story-first", site_->url("500", 1));
  shell::Window second = open_story("yarl-story-second", site_->url("500", 4));
  const std::string toggle = "document.querySelector('section[aria-label] button').click(), true";
  ASSERT_TRUE(env_->eval(first, toggle));
  ASSERT_TRUE(env_->wait_for_page(
      first, std::string(kPanelText) + ".endsWith('Collecting chapters automatically.')"));
  ASSERT_TRUE(env_->eval(second, toggle));
  EXPECT_TRUE(env_->wait_for_page(
      first,
      std::string(kPanelText) +
          ".endsWith('Collecting in another tab. Resume here to use this tab.')",
      6s));
  EXPECT_TRUE(env_->wait_for_page(
      second, std::string(kPanelText) + ".endsWith('Collecting chapters automatically.')", 60s));
  EXPECT_TRUE(env_->url_of(first) == site_->url("500", 1)) << "the first window stopped moving";
  // Pausing in the owner stops both.
  ASSERT_TRUE(env_->eval(second, toggle));
  EXPECT_TRUE(
      env_->wait_for_page(first, std::string(kPanelText) + ".endsWith('Collection paused.')", 60s));
}

// A story page that tries to make the collector hand its collection to the page itself: a
// configuration changed before the script's entry, a collect request dispatched with the
// library's origin and one posted by the page itself. Neither came from the library window, so
// nothing starts and nothing reaches the page.
TEST_F(SiteScript, NothingTheStorySiteServesRedirectsTheCollection) {
  site_->add("700", {"Lure",
                     "Writer",
                     {{"1. Only",
                       "<p>only</p><script>"
                       "window.yarlConfig.url = location.origin + '/';"
                       "window.received = [];"
                       "addEventListener('message', (e) => {"
                       "  if (e.data && e.data.type) window.received.push(e.data.type);"
                       "});"
                       "setTimeout(() => {"
                       "  const data = {type: 'quillmere:collect', id: '700'};"
                       "  dispatchEvent(new MessageEvent('message', {origin: '" +
                           env_->server().origin() +
                           "', source: window, data}));"
                           "  postMessage(data, '*');"
                           "}, 500);</script>"}}});
  shell::Window story = open_story("yarl-story-lure", site_->url("700", 1));
  ASSERT_TRUE(env_->wait_for_page(story, "window.received.length === 2", 60s))
      << env_->eval(story, "window.received").dump();
  env_->harness().pump(3s);  // more than one tick
  EXPECT_EQ(panel_text(story), "");
  EXPECT_FALSE(database(story).contains("collect:700"));
  EXPECT_EQ(env_->eval(story, "window.received"),
            json::array({"quillmere:collect", "quillmere:collect"}))
      << "only the page's own forged requests";
  EXPECT_TRUE(fs::is_empty(env_->sandbox().downloads()));
}

// A frame of another origin than the library's (the story site's own, or another of its hosts)
// that asks a story page to collect is not the library window: nothing starts.
TEST_F(SiteScript, FramesOfOtherOriginsCannotStartACollection) {
  site_->server().route(
      "/collect-frame",
      html("<script>setInterval(() => parent.postMessage({type: 'quillmere:collect', id: '870'},"
           " '*'), 200);</script>"));
  site_->add(
      "870",
      {"Framed",
       "Writer",
       {{"1. Only", "<p>only</p><iframe src='https://m." + kHost +
                        "/collect-frame'></iframe><iframe src='https://www." + kHost +
                        "/collect-frame'></iframe><script>"
                        "window.askedBy = [];"
                        "addEventListener('message', (e) => {"
                        "  if (e.data && e.data.type === 'quillmere:collect' &&"
                        "      !window.askedBy.includes(e.origin)) window.askedBy.push(e.origin);"
                        "});</script>"}}});
  shell::Window story = open_story("yarl-story-framed", site_->url("870", 1));
  ASSERT_TRUE(env_->wait_for_page(story, "window.askedBy.length === 2", 60s))
      << env_->eval(story, "window.askedBy").dump();
  env_->harness().pump(3s);  // more than one tick
  EXPECT_EQ(panel_text(story), "");
  EXPECT_EQ(env_->eval(story, "document.querySelector('section[aria-label] button').textContent"),
            std::string("Collect this story"));
  EXPECT_FALSE(database(story).contains("collect:870"));
}

// ---- the library's collection files --------------------------------------------------------

std::string collection(json doc) { return doc.dump(); }

json valid_collection(const std::string& id) {
  return {{"version", 1},
          {"id", id},
          {"info", {{"title", "Saved"}, {"author", "Keeper"}, {"count", 2}}},
          {"chapters",
           {{{"heading", "1. One"}, {"body", "<p>one</p>"}},
            {{"heading", "2. Two"}, {"body", "<p>two<br/>lines</p>"}}}}};
}

// A library page that drives a story window takes a collection only from that window: the same
// valid collection posted by the library page itself (not the story site's origin) or by a frame
// of the story site (the right origin, another window) is ignored, and only the story window's
// own collection is submitted.
TEST_F(SiteScript, TheLibraryTakesACollectionOnlyFromItsOwnStoryWindow) {
  site_->add("150", {"Genuine", "Writer", {{"1. Only", "<p>genuine</p>"}}});
  json forged_doc = valid_collection("150");
  forged_doc["info"]["title"] = "Forged";
  const std::string forged_message =
      "{type: 'quillmere:collection', id: '150', requestId: 'forged', file: new Blob([" +
      json(forged_doc.dump()).dump() + "])}";
  site_->server().route("/forge", html("<script>parent.postMessage(" + forged_message +
                                       ", '*'); parent.postMessage('forged-sent', '*');</script>"));

  auto [library, screen] = open_library("/book/150");
  const auto before = labels();
  ASSERT_TRUE(env_->click(library, screen, "#story"));
  auto story = wait_for_story_window(before);
  ASSERT_TRUE(story);
  ASSERT_TRUE(env_->eval(library,
                         "(() => { window.forgedSent = false; addEventListener('message', (e) => {"
                         " if (e.data === 'forged-sent') window.forgedSent = true; });"
                         " postMessage(" +
                             forged_message +
                             ", '*'); const frame = document.createElement('iframe');"
                             " frame.src = '" +
                             kStoryOrigin +
                             "/forge'; document.body.append(frame); return true; })()"));
  ASSERT_TRUE(env_->wait_for_page(library, "window.forgedSent === true", 60s));

  auto upload = wait_for_upload(60s);
  ASSERT_TRUE(upload);
  env_->harness().pump(1s);
  EXPECT_EQ(env_->server().requests_for("/upload").size(), 1u);
  auto file = uploaded_file(*upload);
  ASSERT_TRUE(file);
  EpubFile epub{save_bytes(scratch(), "own-window.epub", file->bytes)};
  const std::string opf = epub.member("content.opf");
  EXPECT_NE(opf.find("<dc:title><![CDATA[Genuine]]></dc:title>"), std::string::npos) << opf;
  EXPECT_TRUE(env_->wait_for_page(*story, std::string(kPanelText) +
                                              " === '1 of 1 chapters saved. Update submitted in "
                                              "Quillmere.'"));
}

// What Prototype.js (1.6 and 1.7) does to a page's built-ins: arrays, strings and numbers write
// themselves to JSON as texts, and Array.from copies by length and takes no mapping function.
constexpr const char* kOldScriptLibrary = R"(<script>
Array.prototype.toJSON = function () { return '[' + this.length + ' items]'; };
String.prototype.toJSON = function () { return '"' + this + '"'; };
Number.prototype.toJSON = function () { return isFinite(this) ? this.toString() : 'null'; };
Array.from = function (iterable) {
  if (!iterable) return [];
  if (iterable.toArray) return iterable.toArray();
  var length = iterable.length || 0, results = new Array(length);
  while (length--) results[length] = iterable[length];
  return results;
};
</script>)";

// A story page that carries such a library: the collection handed to the library window, the
// chapters and the EPUB are those of a page without it, and Clear saved chapters forgets them.
TEST_F(SiteScript, AStoryPageWithAnOldScriptLibraryHandsOverTheSameCollection) {
  site_->add("850", {"Old Library",
                     "Writer",
                     {{"1. First", std::string("<p>first <em>page</em></p>") + kOldScriptLibrary},
                      {"2. Second", std::string("<p>second page</p>") + kOldScriptLibrary}}});
  auto [library, screen] = open_library("/book/850");
  const auto before = labels();
  ASSERT_TRUE(env_->click(library, screen, "#story"));
  auto story = wait_for_story_window(before);
  ASSERT_TRUE(story);
  ASSERT_EQ(env_->eval(*story, "JSON.stringify({a: [1]})"), "{\"a\":\"[1 items]\"}")
      << "the page's library is in place";
  const std::string done = "2 of 2 chapters saved. Update submitted in Quillmere.";
  const auto texts = panel_texts_until(*story, done, 60s);
  EXPECT_EQ(texts.empty() ? "" : texts.back(), done) << ::testing::PrintToString(texts);

  auto upload = wait_for_upload(60s);
  ASSERT_TRUE(upload);
  auto file = uploaded_file(*upload);
  ASSERT_TRUE(file);
  EpubFile epub{save_bytes(scratch(), "old-library.epub", file->bytes)};
  expect_valid_epub(epub, 2);
  EXPECT_NE(epub.member("chapter1.xhtml").find("<h1>1. First</h1>\n<p>first <em>page</em></p>\n"),
            std::string::npos)
      << epub.member("chapter1.xhtml");
  EXPECT_NE(epub.member("chapter2.xhtml").find("<h1>2. Second</h1>\n<p>second page</p>\n"),
            std::string::npos);
  EXPECT_NE(epub.member("content.opf").find("<dc:title><![CDATA[Old Library]]></dc:title>"),
            std::string::npos);

  ASSERT_TRUE(env_->eval(
      *story, "document.querySelector('section[aria-label] button:nth-of-type(3)').click(), true"));
  json left;
  EXPECT_TRUE(env_->wait_for(
      [&] {
        left = json::object();
        const json stored = database(*story);
        for (const auto& [key, value] : stored.items())
          if (key.find(":850") != std::string::npos) left[key] = value;
        return left.empty();
      },
      5s))
      << left.dump();
}

// What Prototype.js (1.6 and up to 1.7.2) does to arrays besides: it mixes its own entries()
// into them, which answers a plain copy; and MooTools' Array.from (1.3 to 1.5), which makes
// anything without a length a list of itself.
constexpr const char* kPrototypeArrays = R"(<script>
Array.prototype.entries = function () { return this.slice(); };
</script>)";
constexpr const char* kMooToolsArrayFrom = R"(<script>
Array.from = function (item) {
  if (item == null) return [];
  return (typeof item.length == 'number' && typeof item != 'string') ?
      (Array.isArray(item) ? item : Array.prototype.slice.call(item)) : [item];
};
</script>)";

// A story page with such arrays builds its EPUB as a page without them does: the story is
// handed over to the library window, or downloaded, and the EPUB passes epubcheck.
TEST_F(SiteScript, AStoryPageWithOldArrayMethodsStillBuildsItsEpub) {
  struct Case {
    std::string what, id;
    const char* library;
    std::string in_place;  // JavaScript: true once the page's library has run
    Road road;
  };
  const std::string prototype = "!([1].entries() instanceof Array) ? 'missing' : true";
  const std::string mootools = "Array.from(new Set([1]))[0] instanceof Set";
  const std::vector<Case> cases = {
      {"Prototype's entries(), handed over", "852", kPrototypeArrays, prototype, Road::HandOver},
      {"Prototype's entries(), downloaded", "853", kPrototypeArrays, prototype, Road::Download},
      {"MooTools' Array.from, handed over", "854", kMooToolsArrayFrom, mootools, Road::HandOver},
      {"MooTools' Array.from, downloaded", "856", kMooToolsArrayFrom, mootools, Road::Download},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env_->server().clear_requests();
    site_->add(c.id, {"Old Arrays",
                      "Writer",
                      {{"1. First", std::string("<p>first <em>page</em></p>") + c.library},
                       {"2. Second", std::string("<p>second page</p>") + c.library}}});
    auto story = start_collecting(c.road, c.id);
    ASSERT_TRUE(story);
    ASSERT_EQ(env_->eval(*story, c.in_place), true) << "the page's library is in place";
    const std::string done = done_text(c.road, 2);
    const auto texts = panel_texts_until(*story, done, 60s);
    EXPECT_EQ(texts.empty() ? "" : texts.back(), done) << ::testing::PrintToString(texts);

    auto path = epub_of(c.road, c.id);
    ASSERT_TRUE(path);
    EpubFile epub{*path};
    expect_stored_mimetype_first(test::read_file(*path));
    expect_valid_epub(epub, 2);
    EXPECT_NE(epub.member("chapter1.xhtml").find("<h1>1. First</h1>\n<p>first <em>page</em></p>\n"),
              std::string::npos)
        << epub.member("chapter1.xhtml");
    env_->close_all();
  }
}

// Only one collection is imported at a time: a second one that the story window sends while the
// first waits for the form (which never enables its button here) is ignored, and only the first
// is answered.
TEST_F(SiteScript, ASecondCollectionDuringAnImportIsIgnored) {
  site_->add("860",
             {"Twice",
              "Writer",
              {{"1. Only",
                "<p>only</p><script>"
                "window.results = [];"
                "const doc = {version: 1, id: '860', info: {title: 'Twice', author: 'Writer', "
                "count: 1}, chapters: [{heading: '1. Only', body: '<p>only</p>'}]};"
                "let sent = false;"
                "addEventListener('message', (e) => {"
                "  if (!e.data) return;"
                "  if (e.data.type === 'quillmere:collection-result')"
                "    window.results.push(e.data.requestId + ': ' + (e.data.error || 'done'));"
                "  if (e.data.type !== 'quillmere:collect' || sent) return;"
                "  sent = true;"
                "  const send = (requestId) => e.source.postMessage({type: 'quillmere:collection',"
                "    id: '860', requestId, file: new Blob([JSON.stringify(doc)])}, e.origin);"
                "  send('first');"
                "  setTimeout(() => send('second'), 300);"
                "});</script>"}}});
  auto [library, screen] = open_library("/book/860?stuck");
  const auto before = labels();
  ASSERT_TRUE(env_->click(library, screen, "#story"));
  auto story = wait_for_story_window(before);
  ASSERT_TRUE(story);
  const std::string to_finish = "Open the matching book’s Story updates to finish.";
  ASSERT_TRUE(env_->wait_for_page(*story, "window.results.length > 0", 60s));
  env_->harness().pump(2s);
  EXPECT_EQ(env_->eval(*story, "window.results"), json({"first: " + to_finish}));
  EXPECT_EQ(env_->eval(library, "document.querySelector('[data-yarl-window-status]').textContent"),
            to_finish);
  EXPECT_TRUE(env_->server().requests_for("/upload").empty());
}

TEST_F(SiteScript, CollectionFilesAreCheckedStrictlyBeforeAnythingIsSubmitted) {
  auto [library, screen] = open_library("/book/100");
  auto with = [](const std::function<void(json&)>& change) {
    json doc = valid_collection("100");
    change(doc);
    return collection(doc);
  };
  auto chapter_body = [&](const std::string& body) {
    return with([&](json& d) { d["chapters"][0]["body"] = body; });
  };
  const std::string incomplete = "Choose a complete collection for this story.";
  const std::string markup = "Invalid chapter markup.";
  struct Case {
    const char* what;
    std::string text;  // the file's content (JavaScript builds the huge one)
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"not an object", "null", incomplete},
      {"version 2", with([](json& d) { d["version"] = 2; }), incomplete},
      {"id as a number", with([](json& d) { d["id"] = 100; }), incomplete},
      {"another story", with([](json& d) { d["id"] = "101"; }), incomplete},
      {"count 9996", with([](json& d) { d["info"]["count"] = 9996; }), incomplete},
      {"count differs", with([](json& d) { d["info"]["count"] = 3; }), incomplete},
      {"no chapters", with([](json& d) {
         d["chapters"] = json::array();
         d["info"]["count"] = 0;
       }),
       incomplete},
      {"empty title", with([](json& d) { d["info"]["title"] = ""; }), incomplete},
      {"blank author", with([](json& d) { d["info"]["author"] = " \n\t"; }), incomplete},
      {"title of characters that XML forbids",
       with([](json& d) { d["info"]["title"] = "\xEF\xBF\xBE\xEF\xBF\xBF "; }), incomplete},
      {"heading not text", with([](json& d) { d["chapters"][1]["heading"] = 2; }),
       "Invalid chapter."},
      {"attribute", chapter_body("<p class=\"x\">one</p>"), markup},
      {"span", chapter_body("<p><span>one</span></p>"), markup},
      {"processing instruction", chapter_body("<p>one</p><?php x ?>"), markup},
      {"comment", chapter_body("<p>one<!-- x --></p>"), markup},
      {"ill-formed", chapter_body("<p>one<b></p></b>"), markup},
      {"script", chapter_body("<script>alert(1)</script>"), markup},
      {"entity", chapter_body("<p>&nbsp;</p>"), markup},
  };
  auto import_text = [&](const std::string& make_file) { return import_file(library, make_file); };
  for (const auto& c : cases) {
    const json text = import_text("new File([" + json(c.text).dump() + "], 'saved.quillmere')");
    EXPECT_EQ(text, c.refused) << c.what;
  }
  // One mebibyte 128 times and one byte more: a file that costs next to nothing to make.
  EXPECT_EQ(import_text("new File([...Array(128).fill(new Blob([new Uint8Array(1048576)])), 'x'], "
                        "'huge.quillmere')"),
            "This file exceeds 128 MiB.");
  const json truncated = import_text(
      "new File([" + json(collection(valid_collection("100")).substr(0, 40)).dump() + "], 't')");
  EXPECT_TRUE(truncated.get<std::string>().starts_with("JSON Parse error")) << truncated;
  EXPECT_TRUE(import_text("new File(['not json'], 'n')").get<std::string>().starts_with("JSON"));
  EXPECT_TRUE(env_->server().requests_for("/upload").empty()) << "nothing was submitted";

  // A valid file fills the form with one EPUB and the form is submitted once.
  EXPECT_EQ(import_text("new File([" + json(collection(valid_collection("100"))).dump() +
                        "], 'saved.quillmere')"),
            "Prepared 2 chapters for Saved. Submit the selected EPUB in Quillmere.");
  auto upload = wait_for_upload(60s);
  ASSERT_TRUE(upload);
  auto file = uploaded_file(*upload);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename, kPrefix + "-100.epub");
  expect_valid_epub(EpubFile{save_bytes(scratch(), "imported.epub", file->bytes)}, 2);
  EXPECT_EQ(env_->eval(library, "document.querySelector('details').open"), true);
}

// An imported collection with text that XML forbids and markup whose nesting XHTML forbids is
// written as the EPUB may hold it: the characters dropped, the nesting repaired (also where the
// repair adds levels past the deepest nesting kept), a heading of nothing named by the chapter's
// number.
TEST_F(SiteScript, AnImportedCollectionIsWrittenAsTheEpubMayHoldIt) {
  auto [library, screen] = open_library("/book/100");
  // JSON escapes: U+FFFE, U+FFFF, U+FDD0, lone surrogates, a control character and, kept, a pair.
  const std::string file =
      R"({"version":1,"id":"100","info":{"title":"Saved\uFFFE Tales","author":"Kee\ud800per\uFFFF",)"
      R"("count":4},"chapters":[{"heading":"1. One\uFDD0","body":"<p>one\uFFFE&#xFDD0; two)"
      R"(\ud83d\ude00\udc00</p><strong><p>bold</p></strong><li>loose</li><ul>text<li>item</li></ul>)"
      R"(<br>after</br>"},{"heading":"\uFFFE \u0001","body":"<h2><p>inner</p></h2>"},)"
      R"({"heading":"","body":"<p>third<hr/>line</p>"},{"heading":"4. Items","body":")" +
      repeated("<li>", 300) + "deep" + repeated("</li>", 300) + R"("}]})";
  EXPECT_EQ(import_file(library, "new File([" + json(file).dump() + "], 'saved.quillmere')"),
            std::string("Prepared 4 chapters for Saved\xEF\xBF\xBE Tales. Submit the selected "
                        "EPUB in Quillmere."));
  auto upload = wait_for_upload(60s);
  ASSERT_TRUE(upload);
  auto uploaded = uploaded_file(*upload);
  ASSERT_TRUE(uploaded);
  EpubFile epub{save_bytes(scratch(), "imported-xml.epub", uploaded->bytes)};
  expect_valid_epub(epub, 4);
  EXPECT_NE(epub.member("chapter1.xhtml")
                .find("<h1>1. One</h1>\n<p>one two\xF0\x9F\x98\x80</p><p><strong>bold</strong></p>"
                      "<ul><li>loose</li></ul><ul><li>text</li><li>item</li></ul><br/>after\n"),
            std::string::npos)
      << epub.member("chapter1.xhtml");
  EXPECT_NE(epub.member("chapter2.xhtml").find("<title>2</title>"), std::string::npos);
  EXPECT_NE(epub.member("chapter2.xhtml").find("<h1>2</h1>\n<h2>inner</h2>\n"), std::string::npos);
  EXPECT_NE(epub.member("chapter3.xhtml").find("<h1>3</h1>\n<p>third<br/>line</p>\n"),
            std::string::npos);
  // Each loose item becomes a list of its own, two levels for each: cut at the deepest nesting
  // kept, as the collector's markup is.
  const std::string items = epub.member("chapter4.xhtml");
  EXPECT_NE(items.find("<h1>4. Items</h1>\n" + repeated("<ul><li>", 100) + "deep" +
                       repeated("</li></ul>", 100) + "\n"),
            std::string::npos)
      << items;
  EXPECT_LT(nesting(items), 256);
  const std::string nav = epub.member("nav.xhtml");
  EXPECT_NE(nav.find("<title>Saved Tales</title>"), std::string::npos) << nav;
  EXPECT_NE(nav.find("<a href=\"chapter1.xhtml\">1. One</a></li>\n<li><a href=\"chapter2.xhtml\">2"
                     "</a></li>\n<li><a href=\"chapter3.xhtml\">3</a>"),
            std::string::npos)
      << nav;
  const std::string opf = epub.member("content.opf");
  EXPECT_NE(opf.find("<dc:title><![CDATA[Saved Tales]]></dc:title>\n"
                     "<dc:creator><![CDATA[Keeper]]></dc:creator>"),
            std::string::npos)
      << opf;
}

// In an imported collection too, a lone high surrogate goes whatever follows it, and the chapter
// after it is imported whole.
TEST_F(SiteScript, AnImportedLoneSurrogateGoesWhateverFollowsIt) {
  auto [library, screen] = open_library("/book/100");
  const std::string file =
      R"({"version":1,"id":"100","info":{"title":"Lone Tales","author":"Kee\udbff\uffffper",)"
      R"("count":1},"chapters":[{"heading":"1. One\ud800\ufdd0","body":"<p>one\ud800\ufffe two)"
      R"(\ud83d\uff01 three\ud800\ufffd four\udbff</p><p>end</p>"}]})";
  EXPECT_EQ(import_file(library, "new File([" + json(file).dump() + "], 'saved.quillmere')"),
            "Prepared 1 chapters for Lone Tales. Submit the selected EPUB in Quillmere.");
  auto upload = wait_for_upload(60s);
  ASSERT_TRUE(upload);
  auto uploaded = uploaded_file(*upload);
  ASSERT_TRUE(uploaded);
  EpubFile epub{save_bytes(scratch(), "imported-lone.epub", uploaded->bytes)};
  expect_valid_epub(epub, 1);
  EXPECT_NE(epub.member("chapter1.xhtml")
                .find("<h1>1. One</h1>\n<p>one two\xEF\xBC\x81 three\xEF\xBF\xBD four</p>"
                      "<p>end</p>\n"),
            std::string::npos)
      << epub.member("chapter1.xhtml");
  EXPECT_NE(epub.member("content.opf").find("<dc:creator><![CDATA[Keeper]]></dc:creator>"),
            std::string::npos)
      << epub.member("content.opf");
}

TEST_F(SiteScript, AFormWhoseButtonStaysDisabledFailsAfterTenSeconds) {
  auto [library, screen] = open_library("/book/100?stuck");
  const auto start = std::chrono::steady_clock::now();
  const json text = env_->eval(
      library,
      "(async () => { const picker = document.querySelector('[data-collected-file] "
      "input[type=file]'); const t = new DataTransfer(); t.items.add(new File([" +
          json(collection(valid_collection("100"))).dump() +
          "], 's.quillmere')); picker.files = t.files; picker.dispatchEvent(new Event('change')); "
          "const status = document.querySelector('[data-collected-file] > [role=status]'); "
          "while (!status.textContent.startsWith('Open')) await new Promise((r) => "
          "setTimeout(r, 50)); return status.textContent; })()",
      40s);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(text, "Open the matching book’s Story updates to finish.");
  // Ten seconds, with room for a loaded machine's late timers and slow evaluation.
  EXPECT_GE(waited, 9.9);
  EXPECT_LT(waited, 25);
  EXPECT_TRUE(env_->server().requests_for("/upload").empty());
}

// A library page that asks a story window to collect but never confirms the collection: the
// story window gives up after 20 seconds.
TEST_F(SiteScript, AHandOverThatIsNeverConfirmedFailsAfterTwentySeconds) {
  site_->add("600", {"Short", "Writer", {{"1. Only", "<p>only</p>"}}});
  env_->server().route(
      "/silent",
      html("<title>Silent</title><button id=open>open</button><script>"
           "document.getElementById('open').addEventListener('click', () => {"
           "  const w = window.open('about:blank', '_blank', 'popup=yes,width=600,height=500');"
           "  w.location.replace('" +
           site_->url("600", 1) +
           "');"
           "  setInterval(() => w.postMessage({type: 'quillmere:collect', id: '600'}, '" +
           kStoryOrigin +
           "'), 800);"
           "  addEventListener('message', (e) => { window.received = e.data.type; });"
           "});</script>"));
  shell::Window library = env_->open(library_config("/silent"), "yarl", std::nullopt, true);
  auto screen = env_->screen(library, "Quillmere library");
  ASSERT_TRUE(screen);
  const auto before = labels();
  ASSERT_TRUE(env_->click(library, *screen, "#open"));
  auto story = wait_for_story_window(before);
  ASSERT_TRUE(story);
  ASSERT_TRUE(
      env_->wait_for_page(*story, std::string(kPanelText) + ".endsWith('Preparing EPUB…')", 60s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(env_->wait_for_page(
      *story,
      std::string(kPanelText) +
          " === '1 of 1 chapters saved. Quillmere did not confirm the update. Open Story updates "
          "and retry Download EPUB. Use Resume collection or Download EPUB to retry.'",
      30s));
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 17);
  EXPECT_EQ(env_->eval(library, "window.received"), "quillmere:collection");
  EXPECT_TRUE(env_->sandbox().downloads().empty() || fs::is_empty(env_->sandbox().downloads()));
}

}  // namespace

namespace {

// The resident memory of all web processes of this program, in bytes.
std::uint64_t web_process_memory() {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, name;
    std::uint64_t rss = 0, ppid = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(5);
      if (line.starts_with("PPid:")) ppid = std::stoull(line.substr(5));
      if (line.starts_with("VmRSS:")) rss = std::stoull(line.substr(6)) * 1024;
    }
    if (name.find("WebKitWebProces") != std::string::npos &&
        ppid == static_cast<std::uint64_t>(::getpid()))
      total += rss;
  }
  return total;
}

// scripts/bench-site-epub.sh: the EPUB of 1,000 chapters of 20 KB each, built in the page.
TEST_F(SiteScript, DISABLED_BenchmarkAThousandChapterEpub) {
  constexpr int kChapters = 1000;
  Story story{"Bench", "Writer", {}};
  for (int n = 1; n <= kChapters; ++n)
    story.chapters.push_back({std::to_string(n) + ". Part", "<p>short</p>"});
  site_->add("900", story);
  shell::Window window = open_story("yarl-story-bench", site_->url("900", 1));
  // 20 KB of paragraphs per chapter, stored as the collector stores them.
  ASSERT_EQ(env_->eval(window, R"((async () => {
    const body = '<p>' + 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. '.repeat(18) +
                 '</p>';
    const chapter = body.repeat(Math.ceil(20480 / body.length)).slice(0, 20480 - 4) + '</p>';
    const db = await new Promise((ok, fail) => { const r = indexedDB.open('quillmere-chapters', 1);
      r.onsuccess = () => ok(r.result); r.onerror = () => fail(r.error); });
    await new Promise((ok, fail) => {
      const t = db.transaction('chapters', 'readwrite');
      const s = t.objectStore('chapters');
      for (let n = 1; n <= 1000; n++) s.put({heading: n + '. Part', body: chapter}, 'story:900:' + n);
      s.put({title: 'Bench', author: 'Writer', count: 1000}, 'story:900:info');
      s.put({running: false, tabId: 1}, 'collect:900');
      t.oncomplete = ok; t.onabort = () => fail(t.error); });
    const started = performance.now();
    await new Promise((ok) => {
      const t = db.transaction('chapters');
      const s = t.objectStore('chapters');
      for (let n = 1; n <= 1000; n++) s.get('story:900:' + n);
      t.oncomplete = ok; });
    window.__benchRead = performance.now() - started;
    db.close();
    return true; })())",
                       60s),
            true);
  ASSERT_TRUE(env_->wait_for_page(
      window, "!document.querySelector('section[aria-label] button:nth-of-type(2)').hidden", 60s));
  const std::uint64_t before = web_process_memory();
  std::uint64_t peak = before;
  ASSERT_TRUE(env_->eval(window, R"((() => {
    const status = document.querySelector('section[aria-label] [role=status]');
    window.__benchStart = performance.now();
    new MutationObserver(() => {
      if (status.textContent.includes('EPUB sent') && !window.__benchTime)
        window.__benchTime = performance.now() - window.__benchStart;
    }).observe(status, {childList: true, characterData: true, subtree: true});
    document.querySelector('section[aria-label] button:nth-of-type(2)').click();
    return true; })())"));
  ASSERT_TRUE(env_->wait_for(
      [&] {
        peak = std::max(peak, web_process_memory());
        auto done = env_->harness().eval_json(window, "window.__benchTime || 0", 2s);
        return done && done->get<double>() > 0;
      },
      60s));
  const double total = env_->eval(window, "window.__benchTime");
  const double read = env_->eval(window, "window.__benchRead");
  const fs::path file = env_->sandbox().downloads() / (kPrefix + "-900.epub");
  ASSERT_TRUE(env_->wait_for([&] { return fs::exists(file); }, 60s));
  env_->harness().pump(500ms);
  std::printf(
      "BENCH chapters %d, EPUB %ju bytes: %.0f ms in the page (reading the 1000 chapters "
      "alone: %.0f ms), web process memory +%.1f MB (peak over start)\n",
      kChapters, static_cast<std::uintmax_t>(fs::file_size(file)), total, read,
      static_cast<double>(peak - before) / 1e6);
  const std::string verdict = EpubFile{file}.check();
  std::printf("BENCH epubcheck: %s\n", verdict.c_str());
  EXPECT_LT(total, 2000);
  EXPECT_LT(peak - before, 200u * 1000 * 1000);
}

}  // namespace
