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
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "app/window.hpp"
#include "support/app_harness.hpp"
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
    dir_ = home.path() / ("tls-" + std::to_string(::getpid()));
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
