// The main window's sign-in handling in the real engine: a server that demands HTTP Basic for the
// start host gets the app's sign-in dialog, typed into with real keys (xdotool); another host's
// challenge gets the engine's own handling; a self-signed start host loads only when certificate
// errors are to be ignored, and another host's bad certificate is never accepted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "app/window.hpp"
#include "shell/internal.hpp"
#include "support/app_harness.hpp"
#include "support/app_session.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/shell_harness.hpp"
#include "support/x_windows.hpp"

// Last: X11 defines names (None) that the test framework uses.
#include <gdk/gdkx.h>

namespace {

namespace fs = std::filesystem;
namespace xwin = test::xwin;
using namespace std::chrono_literals;
using app::config::YarlConfig;
using nlohmann::json;

const test::TempHome& home = test::process_home();

constexpr const char* kRealm = "Staff <b>only</b> & \"co\"";
constexpr const char* kGoodAuth = "Basic cmVhZGVyOnMzY3JldA==";  // reader:s3cret

test::HttpResponse html(std::string body) {
  return test::HttpResponse::text(200, "<!doctype html>" + std::move(body),
                                  "text/html; charset=utf-8");
}

// `path` wants reader:s3cret, in `realm` (kRealm unless given); every request is recorded by the
// server.
void route_protected(test::HttpServer& server, const std::string& path,
                     const std::string& realm = kRealm) {
  std::string quoted;  // a quoted-string: quotes and backslashes escaped
  for (char c : realm) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  server.route(path, [quoted](const test::HttpRequest& request) {
    if (request.header("Authorization") == kGoodAuth)
      return html("<title>Library</title><p>shelves</p>");
    auto denied = test::HttpResponse::text(401, "<title>Denied</title>denied", "text/html");
    denied.headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + quoted + "\"");
    return denied;
  });
}

// ---- the dialog as GTK holds it ------------------------------------------------------------

GtkWidget* sign_in_dialog() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(toplevels);
  return found;
}

// The app's sign-in dialogs on screen.
int visible_dialogs() {
  int count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) ++count;
  g_list_free(toplevels);
  return count;
}

// The texts of every label inside a widget, its internal children included: what the engine's
// own prompt inside the web view shows.
void inner_labels(GtkWidget* widget, std::vector<std::string>& out) {
  if (GTK_IS_LABEL(widget)) out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          inner_labels(child, *static_cast<std::vector<std::string>*>(data));
        },
        &out);
}

// Every challenge the engine hands to a web view, seen before any handler of the signal, and
// whether the app's dialog was on screen at once after the app had answered it: looked at before
// anything else the loop runs next, the dialog's wait included.
class ChallengeWatch {
 public:
  struct Seen {
    shell::GObjectPtr<WebKitAuthenticationRequest> request;
    std::optional<bool> dialog_at_once;  // none until looked at
    bool cancelled = false;              // the request's `cancelled`, from whichever side
  };

  ChallengeWatch() {
    // The signal exists once the class does, which may be before any web view is built.
    view_class_ = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
    signal_ = g_signal_lookup("authenticate", WEBKIT_TYPE_WEB_VIEW);
    hook_ = g_signal_add_emission_hook(signal_, 0, &ChallengeWatch::on_emission, this, nullptr);
  }
  ~ChallengeWatch() {
    g_signal_remove_emission_hook(signal_, hook_);
    g_type_class_unref(view_class_);
  }
  ChallengeWatch(const ChallengeWatch&) = delete;
  ChallengeWatch& operator=(const ChallengeWatch&) = delete;

  const std::vector<std::unique_ptr<Seen>>& seen() const { return seen_; }

 private:
  static gboolean on_emission(GSignalInvocationHint*, guint count, const GValue* params,
                              gpointer data) {
    auto* self = static_cast<ChallengeWatch*>(data);
    auto seen = std::make_unique<Seen>();
    Seen* entry = seen.get();
    if (count >= 2) {
      seen->request.reset(WEBKIT_AUTHENTICATION_REQUEST(g_value_dup_object(&params[1])));
      g_signal_connect(seen->request.get(), "cancelled",
                       G_CALLBACK(+[](WebKitAuthenticationRequest*, gpointer data) {
                         static_cast<Seen*>(data)->cancelled = true;
                       }),
                       entry);
    }
    self->seen_.push_back(std::move(seen));
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          static_cast<Seen*>(data)->dialog_at_once = sign_in_dialog() != nullptr;
          return G_SOURCE_REMOVE;
        },
        entry, nullptr);
    return TRUE;  // stay for the next challenge
  }

  gpointer view_class_ = nullptr;
  guint signal_ = 0;
  gulong hook_ = 0;
  std::vector<std::unique_ptr<Seen>> seen_;
};

void collect(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l; l = l->next) collect(GTK_WIDGET(l->data), out);
    g_list_free(children);
  }
}

struct DialogView {
  std::string title;
  std::vector<std::string> labels;  // in the dialog's order (button labels not included)
  bool markup = false;              // any label interprets markup
  std::vector<std::pair<std::string, int>> buttons;  // label and x, left to right
  std::string default_button;
  int entries = 0, hidden_entries = 0;
  unsigned long xid = 0;
};

DialogView read_dialog(GtkWidget* dialog) {
  DialogView view;
  view.title = gtk_window_get_title(GTK_WINDOW(dialog));
  std::vector<GtkWidget*> all;
  collect(dialog, all);
  for (GtkWidget* w : all) {
    if (GTK_IS_BUTTON(w)) {
      GtkAllocation a;
      gtk_widget_get_allocation(w, &a);
      const char* label = gtk_button_get_label(GTK_BUTTON(w));
      view.buttons.emplace_back(label ? label : "", a.x);
      if (gtk_widget_has_default(w)) view.default_button = label ? label : "";
    } else if (GTK_IS_LABEL(w) && !GTK_IS_BUTTON(gtk_widget_get_parent(w))) {
      // What is drawn: the layout's text, after any markup would have been taken out.
      view.labels.push_back(pango_layout_get_text(gtk_label_get_layout(GTK_LABEL(w))));
      view.markup = view.markup || gtk_label_get_use_markup(GTK_LABEL(w));
    } else if (GTK_IS_ENTRY(w)) {
      ++view.entries;
      if (!gtk_entry_get_visibility(GTK_ENTRY(w))) ++view.hidden_entries;
    }
  }
  std::sort(view.buttons.begin(), view.buttons.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  if (GdkWindow* gdk = gtk_widget_get_window(dialog)) view.xid = gdk_x11_window_get_xid(gdk);
  return view;
}

std::vector<std::string> button_labels(const DialogView& view) {
  std::vector<std::string> out;
  for (const auto& [label, x] : view.buttons) out.push_back(label);
  return out;
}

class SignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    config = yarl_test::shipped_app_config();
    config.basic_auth = true;
    shell_config = yarl_test::shipped_shell_config();
    auto started = yarl_test::start_app(config, shell_config);
    ASSERT_TRUE(started) << started.error().message;
    harness = std::move(*started);
  }
  static void TearDownTestSuite() { harness.reset(); }

  void TearDown() override {
    for (auto& window : harness->app().windows()) (void)window.destroy();
    harness->pump(100ms);
  }

  // The main window, built as the app builds it, on `url`.
  static shell::Window open_main(const std::string& url, const YarlConfig& cfg = config) {
    YarlConfig copy = cfg;
    copy.windows[0].url = url;
    auto window = app::window::create_app_window(harness->app(), copy, shell_config, "yarl");
    EXPECT_TRUE(window) << window.error().message;
    return *window;
  }

  // Certificate errors of the start host ignored, no sign-in, in a session of its own (the engine
  // keeps certificate exceptions per session).
  static YarlConfig ignoring_certificate_errors() {
    YarlConfig ignoring = config;
    ignoring.basic_auth = false;
    ignoring.windows[0].ignore_certificate_errors = true;
    ignoring.windows[0].incognito = true;
    return ignoring;
  }

  // The dialog once laid out and focused, as the user meets it. Looked up afresh each time: one
  // that the engine cancels goes while it is waited for, and the app then asks again.
  static GtkWidget* wait_for_dialog(std::chrono::milliseconds timeout = 30s) {
    harness->run_until(
        [] {
          GtkWidget* dialog = sign_in_dialog();
          return dialog && gtk_window_has_toplevel_focus(GTK_WINDOW(dialog));
        },
        timeout);
    return sign_in_dialog();
  }

  // Real keys on the X server, while the loop runs.
  static void keys(const std::string& args) {
    auto done =
        std::async(std::launch::async, [args] { return std::system(("xdotool " + args).c_str()); });
    harness->run_until([&] { return done.wait_for(0s) == std::future_status::ready; });
    EXPECT_EQ(done.get(), 0) << args;
  }

  // "reader" and `password` typed into the dialog's two fields, as the user types them.
  static void type_credentials(const std::string& password) {
    keys("type --delay 15 reader");
    keys("key Tab");
    keys("type --delay 15 " + password);
  }

  static json eval(const shell::Window& window, const std::string& js) {
    auto value = harness->eval_json(window, js);
    EXPECT_TRUE(value) << value.error().message;
    return value ? *value : json();
  }

  static bool wait_title(const shell::Window& window, const std::string& title,
                         std::chrono::milliseconds timeout = 30s) {
    return harness->run_until(
        [&] {
          auto current = harness->eval_json(window, "document.title");
          return current && *current == title;
        },
        timeout);
  }

  static inline std::unique_ptr<yarl_test::ShellHarness> harness;
  static inline YarlConfig config;
  static inline shell::ShellConfig shell_config;
};

TEST_F(SignIn, DialogShowsTheHostAndRealmAsPlainTextAndTypedCredentialsLoadThePage) {
  test::HttpServer server;
  route_protected(server, "/");
  shell::Window main = open_main(server.url("/"));

  GtkWidget* dialog = wait_for_dialog();
  ASSERT_NE(dialog, nullptr) << "no sign-in dialog for the start host's challenge";
  const DialogView view = read_dialog(dialog);
  EXPECT_EQ(view.title, "Sign In to 127.0.0.1");
  // The message and informative texts, then the two field labels (in the grid's own order).
  std::vector<std::string> labels = view.labels;
  ASSERT_EQ(labels.size(), 4u);
  std::sort(labels.begin() + 2, labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "Sign In to 127.0.0.1",
                        std::string("Enter the username and password for ") + kRealm + ".",
                        "Password:", "Username:"}));
  EXPECT_FALSE(view.markup);
  EXPECT_EQ(button_labels(view), (std::vector<std::string>{"Cancel", "Sign In"}));
  EXPECT_EQ(view.default_button, "Sign In");
  EXPECT_EQ(view.entries, 2);
  EXPECT_EQ(view.hidden_entries, 1) << "the password must not show";
  // The page has not been shown meanwhile: nothing but the challenge reached the server.
  for (const auto& request : server.requests()) EXPECT_FALSE(request.header("Authorization"));

  type_credentials("s3cret");
  keys("key Return");
  EXPECT_TRUE(wait_title(main, "Library")) << "the page did not load with the typed credentials";
  EXPECT_EQ(sign_in_dialog(), nullptr);
  const auto requests = server.requests_for("/");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("Authorization"), kGoodAuth);
}

TEST_F(SignIn, RejectedCredentialsShowTheRetryTextsAndCancelCancels) {
  test::HttpServer server;
  route_protected(server, "/");
  shell::Window main = open_main(server.url("/"));

  ASSERT_NE(wait_for_dialog(), nullptr);
  type_credentials("wrong");
  keys("key Return");

  // The same request again, after a rejected answer.
  harness->run_until([] { return sign_in_dialog() == nullptr; });
  GtkWidget* retry = wait_for_dialog();
  ASSERT_NE(retry, nullptr) << "no dialog after the rejected credentials";
  const DialogView view = read_dialog(retry);
  EXPECT_EQ(view.title, "Couldn't Sign In to 127.0.0.1");
  ASSERT_GE(view.labels.size(), 2u);
  EXPECT_EQ(view.labels[0], "Couldn't Sign In to 127.0.0.1");
  EXPECT_EQ(view.labels[1], "The username or password was incorrect. Try again.");
  EXPECT_EQ(server.requests_for("/").back().header("Authorization"),
            "Basic cmVhZGVyOndyb25n");  // reader:wrong

  // Cancel: the dialog goes, nothing more is sent, the server's refusal is what shows.
  const std::size_t before = server.requests_for("/").size();
  keys("key Escape");
  EXPECT_TRUE(harness->run_until([] { return sign_in_dialog() == nullptr; }));
  harness->pump(700ms);
  EXPECT_EQ(sign_in_dialog(), nullptr) << "the dialog came back after Cancel";
  EXPECT_EQ(server.requests_for("/").size(), before);
  EXPECT_NE(eval(main, "document.title"), "Library");
}

TEST_F(SignIn, AnotherHostsChallengeGetsTheEnginesOwnHandling) {
  test::HttpServer server;
  server.route("/", html("<title>Open</title><p>open</p>"));
  route_protected(server, "/staff");
  shell::Window main = open_main(server.url("/"));
  ASSERT_TRUE(wait_title(main, "Open"));

  // The same server under another name: its challenge is not the app's to answer.
  const std::string other = "http://localhost:" + std::to_string(server.port()) + "/staff";
  ASSERT_TRUE(main.navigate(other));
  ASSERT_TRUE(harness->run_until([&] { return !server.requests_for("/staff").empty(); }));
  harness->pump(1500ms);
  EXPECT_EQ(sign_in_dialog(), nullptr) << "the app's dialog answered another host's challenge";
  EXPECT_EQ(server.requests_for("/staff").back().header("Authorization"), std::nullopt);
  EXPECT_EQ(server.requests_for("/staff").back().header("Host"),
            "localhost:" + std::to_string(server.port()));
}

// A challenge that comes while no load is under way, here a request of the shown page's own
// script, still gets its dialog, and the typed credentials answer it.
TEST_F(SignIn, AShownPagesOwnRequestGetsTheDialogToo) {
  test::HttpServer server;
  server.route("/", html("<title>Open</title><p>open</p>"));
  route_protected(server, "/shelf", "Shelf");
  shell::Window main = open_main(server.url("/"));
  ASSERT_TRUE(wait_title(main, "Open"));
  harness->pump(300ms);  // the load has ended: the page's request comes with none under way

  eval(main,
       "(() => { window.shelf = null;"
       " fetch('/shelf').then((r) => r.text()).then((t) => { shelf = t; }); return true; })()");
  GtkWidget* dialog = wait_for_dialog();
  ASSERT_NE(dialog, nullptr) << "no dialog for the page's own request";
  const DialogView view = read_dialog(dialog);
  ASSERT_GE(view.labels.size(), 2u);
  EXPECT_EQ(view.labels[1], "Enter the username and password for Shelf.");
  type_credentials("s3cret");
  keys("key Return");
  EXPECT_TRUE(harness->run_until([&] {
    return eval(main, "window.shelf") == "<!doctype html><title>Library</title><p>shelves</p>";
  }));
  EXPECT_EQ(eval(main, "document.title"), "Open") << "the page was loaded again";
  EXPECT_EQ(server.requests_for("/").size(), 1u);
}

// When the dialog shows: at once for a challenge that comes while a load is under way (the usual
// case, the start page's own); only after a short wait for one that comes with none under way,
// here a request of the shown page's own script, in case a load whose start is late owns it.
TEST_F(SignIn, TheDialogWaitsOnlyForAChallengeThatComesWithNoLoadUnderWay) {
  test::HttpServer server;
  server.route("/", html("<title>Open</title><p>open</p>"));
  route_protected(server, "/staff");
  route_protected(server, "/shelf", "Shelf");
  // A page whose script asks while a picture keeps its load from finishing: its document has
  // committed, so no load is under way.
  test::Gate picture;
  server.route("/loading", html("<title>Loading</title><img src='/picture'>"
                                "<script>fetch('/shelf');</script>"));
  server.route("/picture", [&](const test::HttpRequest&) {
    picture.wait(30s);
    return test::HttpResponse::text(404, "", "image/png");
  });

  struct Case {
    const char* name;
    std::string start;  // the main window's page
    const char* fetch;  // then asked for by the page's script, if not null
    bool at_once;
  };
  const Case cases[] = {
      {"the start page's own challenge", "/staff", nullptr, true},
      {"a request of a page still loading", "/loading", nullptr, false},
      {"a shown page's own request", "/", "/shelf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChallengeWatch watch;
    shell::Window main = open_main(server.url(c.start));
    if (c.fetch) {
      ASSERT_TRUE(wait_title(main, "Open"));
      harness->pump(300ms);  // the load has ended
      eval(main, std::string("(() => { fetch('") + c.fetch + "'); return true; })()");
    }
    ASSERT_TRUE(harness->run_until(
        [&] { return !watch.seen().empty() && watch.seen().front()->dialog_at_once.has_value(); }));
    EXPECT_EQ(*watch.seen().front()->dialog_at_once, c.at_once);
    EXPECT_NE(wait_for_dialog(), nullptr) << "the dialog never showed";
    keys("key Escape");
    EXPECT_TRUE(harness->run_until([] { return sign_in_dialog() == nullptr; }));
    (void)main.destroy();
    harness->pump(200ms);
  }
  picture.open();
}

// The engine can drop a challenge before it reports the start of the load that the challenge
// belongs to; that load then fails as cancelled and is made again. The drop is played here by
// the test (the engine's `cancelled` on the request), the rest is the engine's: the load's start,
// its cancellation before it commits and its end reach the app as they come. The engine may also
// report the commit and the end of the document before (here a page the window goes to first)
// between the challenge and its drop: the challenge is then left to be dropped all the same.
TEST_F(SignIn, ALoadThatLostItsChallengeAtItsStartIsMadeAgain) {
  test::HttpServer server;
  server.route("/", html("<title>Open</title><p>open</p>"));
  server.route("/next", html("<title>Next</title><p>next</p>"));
  route_protected(server, "/shelf", "Shelf");
  std::mutex mutex;
  std::map<std::string, int> slow_requests;  // by path
  test::Gate answer;
  server.route_prefix("/slow", [&](const test::HttpRequest& request) {
    int count;
    {
      std::lock_guard lock(mutex);
      count = ++slow_requests[request.path];
    }
    if (count == 1) answer.wait(30s);
    return html("<title>Slow</title><p>slow</p>");
  });
  auto requests_of = [&](const std::string& path) {
    std::lock_guard lock(mutex);
    return slow_requests[path];
  };

  // Drops the request once the document the window went to has ended, as the engine does when
  // the start of the request's own load follows.
  struct DropAtEnd {
    WebKitAuthenticationRequest* request = nullptr;
    bool dropped = false;
  };
  const auto drop_at_end = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* drop = static_cast<DropAtEnd*>(data);
    if (event != WEBKIT_LOAD_FINISHED || drop->dropped) return;
    drop->dropped = true;
    g_signal_emit_by_name(drop->request, "cancelled");
  };

  struct Case {
    const char* name;
    bool document_between;
  };
  const Case cases[] = {
      {"dropped with nothing between", false},
      {"dropped after another document ended", true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A busy machine can take longer from the commit to the end than the app gives a challenge
    // that a new document left: such a round tells nothing and is made again.
    bool judged = false;
    for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
      const std::string slow = "/slow-" + std::to_string(++round);
      shell::Window main = open_main(server.url("/"));
      ASSERT_TRUE(wait_title(main, "Open"));
      harness->pump(300ms);
      WebKitWebView* view = shell::detail::web_view_of(main);

      ChallengeWatch watch;
      eval(main, "(() => { fetch('/shelf'); return true; })()");
      ASSERT_TRUE(harness->run_until([&] { return !watch.seen().empty(); }));
      ChallengeWatch::Seen& seen = *watch.seen().front();
      ASSERT_NE(seen.request, nullptr);
      DropAtEnd drop{seen.request.get()};
      if (c.document_between) {
        const gulong handler =
            g_signal_connect(view, "load-changed", G_CALLBACK(drop_at_end), &drop);
        ASSERT_TRUE(main.navigate(server.url("/next")));
        EXPECT_TRUE(harness->run_until([&] { return drop.dropped || seen.cancelled; }));
        g_signal_handler_disconnect(view, handler);
        if (!drop.dropped) {  // the app had cancelled it already
          (void)main.destroy();
          harness->pump(200ms);
          continue;
        }
      } else {
        g_signal_emit_by_name(seen.request.get(), "cancelled");
      }

      ASSERT_TRUE(main.navigate(server.url(slow)));
      ASSERT_TRUE(harness->run_until(
          [&] { return requests_of(slow) == 1 && webkit_web_view_is_loading(view); }));
      webkit_web_view_stop_loading(view);  // cancelled before it commits, as the engine does
      EXPECT_TRUE(harness->run_until([&] { return requests_of(slow) == 2; }))
          << "the load that lost its challenge was not made again";
      EXPECT_TRUE(wait_title(main, "Slow"));
      (void)main.destroy();
      harness->pump(200ms);
      judged = true;
    }
    EXPECT_TRUE(judged) << "the app cancelled the challenge before the document had ended";
  }
  answer.open();
}

// A page's own requests can ask for a sign-in and then be left, with no word from the engine: a
// new document closes every dialog of the one before it, the ones still waiting included, and
// cancels their challenges. Each page asks with a realm of its own, then goes on to the next.
TEST_F(SignIn, ANewDocumentClosesTheDialogsOfTheOneBeforeIt) {
  test::HttpServer server;
  server.route_prefix("/shelf-", [](const test::HttpRequest& request) {
    auto denied = test::HttpResponse::text(401, "denied", "text/plain");
    denied.headers.emplace_back("WWW-Authenticate",
                                "Basic realm=\"Shelf " + request.path.substr(7) + "\"");
    return denied;
  });
  server.route("/done", html("<title>Done</title><p>done</p>"));
  // Page n asks for /shelf-n, then after `delay` ms goes on to page n+1, up to `last`.
  server.route_prefix("/asks", [](const test::HttpRequest&) {
    return html(
        "<title>Asks</title><script>"
        "const q = new URLSearchParams(location.search);"
        "const n = +q.get('n'), last = +q.get('last'), delay = +q.get('delay');"
        "fetch('/shelf-' + n).catch(() => {});"
        "setTimeout(() => location.replace(n < last ? "
        "'/asks?n=' + (n + 1) + '&last=' + last + '&delay=' + delay : '/done'), delay);"
        "</script>");
  });

  struct Case {
    const char* name;
    int pages, delay_ms;
    bool dialog_seen;  // a dialog showed before its page went
  };
  const Case cases[] = {
      {"40 pages, 100 ms each", 40, 100, false},
      {"3 pages, each left while its dialog shows", 3, 2000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChallengeWatch watch;
    shell::Window main = open_main(server.url("/asks?n=1&last=" + std::to_string(c.pages) +
                                              "&delay=" + std::to_string(c.delay_ms)));
    // The dialogs on screen as each new document commits, once the app has had that event.
    int at_commit = 0;
    const gulong handler = g_signal_connect_after(
        shell::detail::web_view_of(main), "load-changed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
          if (event == WEBKIT_LOAD_COMMITTED)
            *static_cast<int*>(data) = std::max(*static_cast<int*>(data), visible_dialogs());
        }),
        &at_commit);
    int most = 0;
    EXPECT_TRUE(harness->run_until(
        [&] {
          most = std::max(most, visible_dialogs());
          auto title = harness->eval_json(main, "document.title");
          return title && *title == "Done";
        },
        120s));
    // Past the wait of any dialog the last pages left behind.
    const auto settle = std::chrono::steady_clock::now() + 1500ms;
    harness->run_until([&] {
      most = std::max(most, visible_dialogs());
      return std::chrono::steady_clock::now() >= settle;
    });
    g_signal_handler_disconnect(shell::detail::web_view_of(main), handler);
    EXPECT_EQ(at_commit, 0) << "a dialog stayed on screen when its page went";
    EXPECT_LE(most, 2) << "dialogs piled up over the pages";
    if (c.dialog_seen) {
      EXPECT_GE(most, 1) << "no page's dialog showed before the page went";
    }
    EXPECT_EQ(visible_dialogs(), 0) << "a dialog of a page that has gone is left";
    // A page that a busy machine left before its request was answered has no challenge.
    EXPECT_LE(watch.seen().size(), static_cast<std::size_t>(c.pages));
    EXPECT_FALSE(watch.seen().empty());
    EXPECT_TRUE(harness->run_until([&] {
      return std::all_of(watch.seen().begin(), watch.seen().end(),
                         [](const auto& seen) { return seen->cancelled; });
    })) << "a left page's challenge was not cancelled";
    (void)main.destroy();
    harness->pump(200ms);
  }
}

// The start origin is the start page's scheme, host and port: another port of the start host,
// in a frame of the start page or as the window's page, gets the engine's own prompt inside the
// view, which names that host and port, and never the app's dialog.
TEST_F(SignIn, AnotherPortOfTheStartHostGetsTheEnginesOwnPrompt) {
  test::HttpServer library, other;
  route_protected(other, "/staff", "Other port");
  library.route("/",
                html("<title>Open</title><iframe src='" + other.url("/staff") + "'></iframe>"));
  const std::string named = "127.0.0.1:" + std::to_string(other.port());

  library.route("/plain", html("<title>Plain</title><p>plain</p>"));
  struct Case {
    const char* name;
    std::string start;                // the start page
    std::optional<std::string> then;  // where the window goes from there
  };
  const Case cases[] = {
      {"a frame of another port", library.url("/"), std::nullopt},
      {"a page of another port", library.url("/plain"), other.url("/staff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = other.requests_for("/staff").size();
    shell::Window main = open_main(c.start);
    if (c.then) {
      ASSERT_TRUE(wait_title(main, "Plain"));
      ASSERT_TRUE(main.navigate(*c.then));
    }
    WebKitWebView* view = shell::detail::web_view_of(main);
    std::vector<std::string> labels;
    EXPECT_TRUE(harness->run_until([&] {
      labels.clear();
      inner_labels(GTK_WIDGET(view), labels);
      return std::any_of(labels.begin(), labels.end(), [&](const std::string& label) {
        return label.find(named) != std::string::npos;
      });
    })) << "the engine's own prompt naming "
        << named << " did not show";
    harness->pump(700ms);  // past the wait of the app's dialog
    EXPECT_EQ(sign_in_dialog(), nullptr) << "the app's dialog answered another origin";
    const auto asked = other.requests_for("/staff");
    ASSERT_GT(asked.size(), before);
    for (std::size_t i = before; i < asked.size(); ++i)
      EXPECT_EQ(asked[i].header("Authorization"), std::nullopt);
    (void)main.destroy();
    harness->pump(200ms);
  }
}

// The Cancel button itself, clicked with the mouse, cancels like Escape does: the right
// credentials typed before it are not sent.
TEST_F(SignIn, ClickingCancelCancelsTheChallenge) {
  test::HttpServer server;
  route_protected(server, "/");
  shell::Window main = open_main(server.url("/"));
  GtkWidget* dialog = wait_for_dialog();
  ASSERT_NE(dialog, nullptr);

  std::vector<GtkWidget*> all;
  collect(dialog, all);
  GtkWidget* cancel = nullptr;
  for (GtkWidget* w : all)
    if (GTK_IS_BUTTON(w) && g_strcmp0(gtk_button_get_label(GTK_BUTTON(w)), "Cancel") == 0)
      cancel = w;
  ASSERT_NE(cancel, nullptr);
  int x = 0, y = 0, root_x = 0, root_y = 0;
  ASSERT_TRUE(
      gtk_widget_translate_coordinates(cancel, dialog, gtk_widget_get_allocated_width(cancel) / 2,
                                       gtk_widget_get_allocated_height(cancel) / 2, &x, &y));
  gdk_window_get_origin(gtk_widget_get_window(dialog), &root_x, &root_y);
  type_credentials("s3cret");
  const std::size_t before = server.requests_for("/").size();
  keys("mousemove --sync " + std::to_string(root_x + x) + " " + std::to_string(root_y + y) +
       " click 1");

  EXPECT_TRUE(harness->run_until([] { return sign_in_dialog() == nullptr; }))
      << "Cancel left the dialog open";
  harness->pump(700ms);
  EXPECT_EQ(sign_in_dialog(), nullptr) << "the dialog came back after Cancel";
  EXPECT_EQ(server.requests_for("/").size(), before) << "Cancel sent the request again";
  EXPECT_NE(eval(main, "document.title"), "Library");
}

// The server chooses the realm: a very long one still gives a dialog that fits a small screen,
// with its buttons on it, and one with line separators or bidirectional controls draws no line
// or order of its own. The dialog is measured on the X server, with the window manager's frame.
TEST_F(SignIn, LongAndTrickyRealmsGiveADialogThatFitsTheScreenWithTheirCharactersReplaced) {
  auto times = [](std::size_t n, const std::string& piece) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string ellipsis = "\u2026";
  struct Case {
    const char* name;
    std::string realm, shown;
  };
  const Case cases[] = {
      {"10,000 characters, no space", times(10000, "W"), times(100, "W") + ellipsis},
      {"2,000 words", times(2000, "lorem "), times(16, "lorem ") + "lore" + ellipsis},
      {"3,000 conjoining jamo, one character", "Staff " + times(3000, "\u1100"),
       "Staff " + ellipsis},
      {"3,000 spacing marks on one letter", "Staff a" + times(3000, "\u0903"), "Staff " + ellipsis},
      {"characters of nine jamo", times(100, times(8, "\u1100") + "\u1161"),
       times(22, times(8, "\u1100") + "\u1161") + ellipsis},
      {"a fake second line",
       "Staff\u2028The username or password was incorrect. Try again.\u2029Sign In",
       "Staff\uFFFDThe username or password was incorrect. Try again.\uFFFDSign In"},
      {"overrides, embeddings and isolates",
       "\u202Eelpmaxe.knab\u202C \u202Bx\u202C \u2067y\u2069 \u2066z\u2068q\u2069",
       "\uFFFDelpmaxe.knab\uFFFD \uFFFDx\uFFFD \uFFFDy\uFFFD \uFFFDz\uFFFDq\uFFFD"},
  };
  test::HttpServer server;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/realm-" + std::to_string(i);
    route_protected(server, path, c.realm);
    shell::Window main = open_main(server.url(path));
    GtkWidget* dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    const DialogView view = read_dialog(dialog);
    ASSERT_GE(view.labels.size(), 2u);
    EXPECT_EQ(view.labels[0], "Sign In to 127.0.0.1");
    EXPECT_EQ(view.labels[1], "Enter the username and password for " + c.shown + ".");
    EXPECT_EQ(button_labels(view), (std::vector<std::string>{"Cancel", "Sign In"}));

    ASSERT_NE(view.xid, 0u);
    const auto geometry = xwin::framed_geometry(view.xid);
    ASSERT_TRUE(geometry);
    EXPECT_LE(geometry->width, 1024) << "the dialog is wider than a 1024 x 768 screen";
    EXPECT_LE(geometry->height, 768) << "the dialog is taller than a 1024 x 768 screen";
    EXPECT_GE(geometry->x, 0);
    EXPECT_GE(geometry->y, 0);
    EXPECT_LE(geometry->x + geometry->width, geometry->screen_width) << "off the screen";
    EXPECT_LE(geometry->y + geometry->height, geometry->screen_height) << "off the screen";

    keys("key Escape");
    EXPECT_TRUE(harness->run_until([] { return sign_in_dialog() == nullptr; }));
    (void)main.destroy();
    harness->pump(200ms);
  }
}

// ---- certificates -------------------------------------------------------------------------

// An HTTPS server with a self-signed certificate for 127.0.0.1 and localhost: openssl's own
// test server, serving the files of a folder, on 127.0.0.1 or on ::1.
class SelfSignedServer {
 public:
  explicit SelfSignedServer(bool ipv6 = false) : ipv6_(ipv6) {
    static int servers = 0;  // each with a certificate of its own
    dir_ = home.path() / ("tls-" + std::to_string(::getpid()) + "-" + std::to_string(++servers));
    fs::create_directories(dir_);
    const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl could not make a cert");
    port_ = free_port();
    const std::string origin = "https://localhost:" + std::to_string(port_);
    write("index.html",
          "<!doctype html><title>Secure library</title><p>secure</p>"
          "<script>window.frameLoaded = false; addEventListener('message', (e) => {"
          " if (e.data === 'frame-loaded') window.frameLoaded = true; });</script>"
          "<iframe src='" +
              origin + "/frame.html'></iframe>");
    write("frame.html",
          "<!doctype html><title>Frame</title><script>"
          "parent.postMessage('frame-loaded', '*');</script>");
    write("other.html", "<!doctype html><title>Other</title><p>other</p>");
    // -WWW serves files relative to the working directory.
    server_ = std::make_unique<test::Child>(
        fs::path("/bin/sh"),
        test::ProcessOptions{
            .args = {"-c", "cd '" + dir_.string() +
                               "' && exec openssl s_server "
                               "-quiet -WWW -accept " +
                               (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_) +
                               " -cert " + cert + " -key " + key},
            .timeout = std::chrono::minutes(5)});
    // Ready once it accepts connections.
    xwin::wait_until([this] { return accepts(); });
  }
  ~SelfSignedServer() { server_->stop(SIGTERM); }

  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
  }
  static int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  bool accepts() const {
    if (ipv6_) {
      int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      addr.sin6_port = htons(static_cast<std::uint16_t>(port_));
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      return ok;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  bool ipv6_ = false;
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<test::Child> server_;
};

TEST_F(SignIn, SelfSignedStartHostLoadsOnlyWithIgnoredCertificateErrorsAndOnlyForItself) {
  SelfSignedServer server;

  // Without the flag (sign-in handling in place all the same): the engine refuses the page.
  {
    shell::Window main = open_main(server.url("127.0.0.1", "/index.html"));
    const int before = harness->finished_loads("yarl");
    harness->run_until([&] { return harness->finished_loads("yarl") > before; });
    harness->pump(500ms);
    EXPECT_NE(eval(main, "document.title"), "Secure library")
        << "an untrusted certificate was accepted without ignore_certificate_errors";
    (void)main.destroy();
    harness->pump(200ms);
  }

  // With it, in a session of its own (the exception is kept by the engine's session): the start
  // host loads; its frame from another host with the same certificate does not.
  const YarlConfig ignoring = ignoring_certificate_errors();
  shell::Window main = open_main(server.url("127.0.0.1", "/index.html"), ignoring);
  ASSERT_TRUE(wait_title(main, "Secure library"))
      << "the self-signed start host did not load with ignore_certificate_errors";
  harness->pump(1500ms);
  EXPECT_EQ(eval(main, "window.frameLoaded"), false)
      << "a frame of another host was accepted with its bad certificate";

  // A link to that other host fails too.
  ASSERT_TRUE(main.navigate(server.url("localhost", "/other.html")));
  harness->pump(2000ms);
  EXPECT_NE(eval(main, "document.title"), "Other")
      << "another host's bad certificate was accepted for a link";

  // So does another port of the start host, with a certificate of its own.
  SelfSignedServer other_port;
  ASSERT_TRUE(main.navigate(other_port.url("127.0.0.1", "/other.html")));
  harness->pump(2000ms);
  EXPECT_NE(eval(main, "document.title"), "Other")
      << "another port's bad certificate was accepted for a link";
}

// An IPv6 start host: "[::1]" as the URL parser writes it, the bare address as the engine
// names the host of a certificate exception.
TEST_F(SignIn, SelfSignedStartHostAtAnIpv6AddressLoads) {
  SelfSignedServer server(true);
  const YarlConfig ignoring = ignoring_certificate_errors();
  shell::Window main = open_main(server.url("[::1]", "/other.html"), ignoring);
  EXPECT_TRUE(wait_title(main, "Other"))
      << "the self-signed start host at [::1] did not load with ignore_certificate_errors";
}

}  // namespace
