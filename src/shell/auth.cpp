// Sign-in challenges and untrusted certificates of one web view: the engine's `authenticate`
// signal, answered with the app's decision and, when it asks for one, a sign-in dialog; and
// `load-failed-with-tls-errors`, after which an accepted certificate is allowed for that host
// and the page loaded again. The main frame's load events tell when a challenge came before the
// engine reported the start of its load (see shell/lost_challenge.hpp), and when a new document
// leaves the dialogs of the one before it without a request to answer.
#include <cstdio>

#include "shell/internal.hpp"
#include "shell/lost_challenge.hpp"
#include "shell/text.hpp"
#include "shell/timeout.hpp"

namespace shell {
namespace {

struct Prompt;

struct AuthState {
  AuthHandler handler;
  // The certificates accepted so far, with their host: a second failure with one of them is
  // not retried again.
  std::vector<std::pair<GObjectPtr<GTlsCertificate>, std::string>> allowed;
  // Loads that failed only because the engine cancelled their challenge at their start.
  LostChallenges lost;
  // The dialogs of challenges not yet answered, shown or still waiting, oldest first.
  std::vector<Prompt*> prompts;
};

constexpr const char* AUTH_STATE_KEY = "yarl-auth";

// How long the dialog of a challenge that came with no load under way waits: when it belongs to
// a load whose start is still on its way, that start cancels it within this time on a busy
// machine, and the load is made again, so no dialog shows only to go at once. A challenge that a
// new document left waits as long before it is cancelled, for the same start.
constexpr std::chrono::milliseconds EARLY_CHALLENGE_WAIT{500};

// The text ("http://host:port") of an origin the caller owns, which this releases; empty for
// none.
std::string origin_text(WebKitSecurityOrigin* origin) {
  if (!origin) return {};
  const GCharPtr text(webkit_security_origin_to_string(origin));
  webkit_security_origin_unref(origin);
  return text ? text.get() : "";
}

// Hosts as the URL parser writes them: an IPv6 address in brackets.
std::string url_host(const char* host) {
  std::string text = host ? host : "";
  if (text.find(':') != std::string::npos && !text.starts_with('[')) text = "[" + text + "]";
  return text;
}

// Plain labels only: a realm or host that holds markup shows as the characters it is.
GtkWidget* plain_label(const std::string& text, bool bold) {
  GtkWidget* label = gtk_label_new(to_valid_utf8(text).c_str());
  gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
  // Within the dialog's width, also where one word is longer than a line (a host, a realm
  // without spaces).
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  if (bold) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(label), attrs);
    pango_attr_list_unref(attrs);
  }
  return label;
}

struct Prompt {
  GObjectPtr<WebKitAuthenticationRequest> request;
  GtkWidget* dialog = nullptr;
  GtkEntry* username = nullptr;
  GtkEntry* password = nullptr;
  gulong cancelled_handler = 0;
  bool answered = false;
  // The web view, which may go before the dialog does, and the challenge's origin.
  GWeakRef view;
  std::string origin;
  // What comes next without the user: the show of an early challenge's dialog, or the cancel of
  // one that a new document left.
  Timeout next;
  bool left = false;  // its document has gone

  Prompt() { g_weak_ref_init(&view, nullptr); }
  ~Prompt() {
    if (cancelled_handler) g_signal_handler_disconnect(request.get(), cancelled_handler);
    if (AuthState* state = state_of_view()) std::erase(state->prompts, this);
    g_weak_ref_clear(&view);
  }
  Prompt(const Prompt&) = delete;
  Prompt& operator=(const Prompt&) = delete;

  // The state of the web view while it lives.
  AuthState* state_of_view() {
    GObjectPtr<GObject> live{static_cast<GObject*>(g_weak_ref_get(&view))};
    return live ? static_cast<AuthState*>(g_object_get_data(live.get(), AUTH_STATE_KEY)) : nullptr;
  }
};

void on_prompt_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* prompt = static_cast<Prompt*>(data);
  if (!prompt->answered) {
    prompt->answered = true;
    if (response == GTK_RESPONSE_ACCEPT) {
      // Kept by the engine for this session only: never written to disk.
      WebKitCredential* credential = webkit_credential_new(
          gtk_entry_get_text(prompt->username), gtk_entry_get_text(prompt->password),
          WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
      if (credential) {
        webkit_authentication_request_authenticate(prompt->request.get(), credential);
        webkit_credential_free(credential);
      } else {
        webkit_authentication_request_authenticate(prompt->request.get(), nullptr);
      }
    } else {
      webkit_authentication_request_cancel(prompt->request.get());
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The engine gave up on the request (the page went elsewhere): the dialog goes unanswered.
void on_request_cancelled(WebKitAuthenticationRequest*, gpointer data) {
  auto* prompt = static_cast<Prompt*>(data);
  if (prompt->answered) return;
  prompt->answered = true;
  if (AuthState* state = prompt->state_of_view()) state->lost.challenge_dropped(prompt->origin);
  gtk_widget_destroy(prompt->dialog);
}

// The challenge goes unanswered and the dialog with it.
void cancel_prompt(Prompt* prompt) {
  if (!prompt->answered) {
    prompt->answered = true;
    webkit_authentication_request_cancel(prompt->request.get());
  }
  gtk_widget_destroy(prompt->dialog);  // and with it the prompt
}

// A new document in the main frame: the requests of the one before it wait for nothing any more,
// and the engine does not cancel a subresource's challenge when its page goes. Their dialogs,
// shown or still waiting, go at once; their challenges are cancelled a moment later. A challenge
// that came just before the start of its own load is not the old document's, though the engine
// may report it before that document's commit: the engine then drops it at that start within
// the moment, and the load that lost it is made again, as it would be without the commit.
void leave_prompts(AuthState& state) {
  for (Prompt* prompt : state.prompts) {
    if (prompt->answered || prompt->left) continue;
    prompt->left = true;
    gtk_widget_hide(prompt->dialog);
    prompt->next.start(EARLY_CHALLENGE_WAIT, [prompt] { cancel_prompt(prompt); });
  }
}

// Above its window and with the keyboard. The window manager keeps a dialog above its window only
// once it knows the window as the dialog's parent, and a window that was hidden when its dialog
// came up (the main window before its first reveal, or hidden to the tray) was not managed then:
// naming the parent again once it is mapped lets the window manager link the two.
void raise_prompt(GtkWidget* dialog, GtkWindow* parent) {
  if (!gtk_widget_get_visible(dialog)) return;  // still waiting, or answered
  GdkWindow* dialog_surface = gtk_widget_get_window(dialog);
  GdkWindow* parent_surface = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
  if (dialog_surface && parent_surface)
    gdk_window_set_transient_for(dialog_surface, parent_surface);
  detail::present(GTK_WINDOW(dialog));
}

// The window came up (its reveal, a show from the tray, the shortcut or a second launch) while
// its dialog asks: the dialog goes on top and takes the keyboard, and from now on the window
// manager keeps it there, also when the user clicks the window.
gboolean on_parent_mapped(GtkWidget* parent, GdkEvent*, gpointer dialog) {
  raise_prompt(GTK_WIDGET(dialog), GTK_WINDOW(parent));
  return FALSE;
}

void present_prompt(Prompt* prompt) {
  gtk_widget_show_all(prompt->dialog);
  gtk_widget_grab_focus(GTK_WIDGET(prompt->username));
  raise_prompt(prompt->dialog, gtk_window_get_transient_for(GTK_WINDOW(prompt->dialog)));
}

// `wait`: the dialog shows only after EARLY_CHALLENGE_WAIT, unless the challenge is cancelled
// first.
void show_sign_in_dialog(AuthState& state, WebKitWebView* view,
                         WebKitAuthenticationRequest* request, const SignInTexts& texts,
                         bool wait) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), to_valid_utf8(texts.message).c_str());
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(toplevel)) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(toplevel));
    // Connected for the dialog's life only: the window may outlive it, or go first.
    g_signal_connect_object(toplevel, "map-event", G_CALLBACK(on_parent_mapped), dialog,
                            GConnectFlags{});
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 16);
  gtk_box_pack_start(GTK_BOX(box), plain_label(texts.message, true), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), plain_label(texts.informative, false), FALSE, FALSE, 0);

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
  GtkWidget* username = gtk_entry_new();
  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
  for (GtkWidget* entry : {username, password}) {
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_size_request(entry, 216, 28);
    gtk_widget_set_hexpand(entry, TRUE);
  }
  GtkWidget* user_label = plain_label(texts.username_label, false);
  GtkWidget* pass_label = plain_label(texts.password_label, false);
  gtk_grid_attach(GTK_GRID(grid), user_label, 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), username, 1, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), pass_label, 0, 1, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), password, 1, 1, 1, 1);
  gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 4);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box, TRUE, TRUE, 0);

  // Sign In is the first button: the default, answering Return, at the trailing end where
  // both GTK and an alert put it; Cancel before it answers Escape as well.
  GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), to_valid_utf8(texts.cancel).c_str(),
                                            GTK_RESPONSE_CANCEL);
  GtkWidget* sign_in = gtk_dialog_add_button(
      GTK_DIALOG(dialog), to_valid_utf8(texts.sign_in).c_str(), GTK_RESPONSE_ACCEPT);
  for (GtkWidget* button : {sign_in, cancel}) gtk_widget_set_size_request(button, -1, 34);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

  auto* prompt = std::make_unique<Prompt>().release();
  state.prompts.push_back(prompt);
  prompt->request.reset(WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(request)));
  prompt->dialog = dialog;
  prompt->username = GTK_ENTRY(username);
  prompt->password = GTK_ENTRY(password);
  g_weak_ref_set(&prompt->view, view);
  prompt->origin = origin_text(webkit_authentication_request_get_security_origin(request));
  prompt->cancelled_handler =
      g_signal_connect(request, "cancelled", G_CALLBACK(on_request_cancelled), prompt);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_prompt_response), prompt,
      [](gpointer data, GClosure*) { std::unique_ptr<Prompt>(static_cast<Prompt*>(data)); },
      GConnectFlags{});

  if (!wait) return present_prompt(prompt);
  prompt->next.start(EARLY_CHALLENGE_WAIT, [prompt] { present_prompt(prompt); });
}

gboolean on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer data) {
  auto* state = static_cast<AuthState*>(data);
  if (!state->handler.on_challenge) return FALSE;
  AuthChallenge challenge;
  challenge.host = url_host(webkit_authentication_request_get_host(request));
  if (WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(request)) {
    const char* protocol = webkit_security_origin_get_protocol(origin);
    challenge.origin_scheme = protocol ? protocol : "";
    // 0 for the scheme's default port.
    if (const guint16 port = webkit_security_origin_get_port(origin)) challenge.port = port;
    webkit_security_origin_unref(origin);
  }
  if (const char* realm = webkit_authentication_request_get_realm(request)) challenge.realm = realm;
  challenge.retry = webkit_authentication_request_is_retry(request);
  challenge.scheme =
      webkit_authentication_request_get_scheme(request) == WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC
          ? AuthChallenge::Scheme::HttpBasic
          : AuthChallenge::Scheme::Other;
  const AuthAnswer answer = state->handler.on_challenge(challenge);
  switch (answer.kind) {
    case AuthAnswer::Kind::Default:
      return FALSE;  // the engine's own handling
    case AuthAnswer::Kind::Cancel:
      webkit_authentication_request_cancel(request);
      return TRUE;
    case AuthAnswer::Kind::Prompt:
      show_sign_in_dialog(*state, view, request, answer.texts, !state->lost.load_under_way());
      return TRUE;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<AuthState*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      state->lost.load_started();
      break;
    case WEBKIT_LOAD_COMMITTED:
      state->lost.load_committed();
      leave_prompts(*state);
      break;
    case WEBKIT_LOAD_FINISHED:
      if (const auto again = state->lost.load_finished(); again && !again->empty())
        webkit_web_view_load_uri(view, again->c_str());
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  auto* state = static_cast<AuthState*>(data);
  const bool cancelled =
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  std::string uri = failing_uri ? failing_uri : "";
  std::string origin =
      uri.empty() ? "" : origin_text(webkit_security_origin_new_for_uri(uri.c_str()));
  state->lost.load_failed(cancelled, origin, std::move(uri));
  return FALSE;  // the engine's own handling as well
}

gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags, gpointer data) {
  auto* state = static_cast<AuthState*>(data);
  if (!state->handler.accept_certificate || !failing_uri || !certificate) return FALSE;
  // Decided on the failing address's origin; the engine's exception then holds for the host.
  if (!state->handler.accept_certificate(failing_uri)) return FALSE;
  GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return FALSE;
  const char* raw_host = g_uri_get_host(uri);
  const std::string engine_host = raw_host ? raw_host : "";
  g_uri_unref(uri);
  if (engine_host.empty()) return FALSE;
  for (const auto& [allowed, allowed_host] : state->allowed)
    if (allowed_host == engine_host && g_tls_certificate_is_same(allowed.get(), certificate))
      return FALSE;  // accepted once already and still failing: the engine's error page
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate,
                                                    engine_host.c_str());
  state->allowed.emplace_back(G_TLS_CERTIFICATE(g_object_ref(certificate)), engine_host);
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

}  // namespace

Result<void> Window::install_auth_handler(AuthHandler handler, const std::string& url) const {
  if (!impl_) return fail("no window");
  if (!AppHandle::is_main_thread()) return fail("not on the main thread");
  if (!impl_->alive() || !impl_->view) return fail("the window has no web view");
  WebKitWebView* view = impl_->view;
  auto* state = std::make_unique<AuthState>(AuthState{std::move(handler), {}}).release();
  g_object_set_data_full(G_OBJECT(view), AUTH_STATE_KEY, state, [](gpointer p) {
    std::unique_ptr<AuthState>(static_cast<AuthState*>(p));
  });
  g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), state);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), state);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), state);
  webkit_web_view_load_uri(view, url.c_str());
  return {};
}

}  // namespace shell
