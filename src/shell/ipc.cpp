// The two URI schemes of the shell: local content (yarl://localhost/<asset>) and page calls
// (POST ipc://localhost/<command>).
//
// Who calls is taken from the engine alone: the web view from the scheme request, the origin
// from the Origin header that WebKit itself puts on the request (a page cannot set it, and a
// subframe's call carries the subframe's origin, not the top page's). Nothing in the body or in
// page-set headers identifies the caller. The check happens before anything acts, because the
// handler runs even when the page's fetch is later refused by CORS.
#include <libsoup/soup.h>

#include <cstdio>
#include <exception>

#include "shell/core/outside_json.hpp"
#include "shell/internal.hpp"
#include "shell/url.hpp"

namespace shell {
namespace {

// ---- responses ----------------------------------------------------------------------------

void finish(WebKitURISchemeRequest* request, guint status, std::string_view content_type,
            std::string body, const std::vector<std::pair<std::string, std::string>>& headers) {
  // The body is copied into a GBytes and the memory stream keeps its own reference to it, so the
  // local reference can be dropped at once without the stream losing its data.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  // A header set is always attached, even an empty one, and the response takes it over, so it is
  // never freed here.
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers)
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes ownership
  // Finishing completes the scheme request, which is why every caller returns straight after
  // calling this.
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- local content ------------------------------------------------------------------------

void serve_local(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  // A URI that cannot be parsed leaves both host and path empty. The empty path then becomes "/"
  // below.
  auto parsed = parse_url(webkit_uri_scheme_request_get_uri(request));
  std::string host = parsed ? parsed->host : "";
  // The path is percent-decoded before lookup, so "/a%20b.js" finds the asset stored as "/a b.js".
  // If decoding yields null, the path counts as empty and so as "/".
  GCharPtr decoded(parsed ? g_uri_unescape_string(parsed->path.c_str(), nullptr) : nullptr);
  std::string path = decoded ? decoded.get() : "";
  if (path.empty()) path = "/";

  const AssetTable& assets = app->context.assets;
  // Only the host "localhost" is looked up directly; any other host starts from no match.
  auto it = host == "localhost" ? assets.find(path) : assets.end();
  // A path ending in "/" falls back to its index page: "/" finds "/index.html" and "/docs/" finds
  // "/docs/index.html". The path is never empty here, so back() is valid.
  if (it == assets.end() && path.back() == '/') it = assets.find(path + "index.html");
  // A missing asset ends the request with a GIO not-found error, not with an HTTP 404 response.
  if (it == assets.end()) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no local content at %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }

  const std::string& content = it->second;
  // GIO guesses the type from both the asset's name and its bytes. If that guess has no MIME type,
  // the type is application/octet-stream.
  GCharPtr guessed(g_content_type_guess(
      it->first.c_str(), reinterpret_cast<const guchar*>(content.data()), content.size(), nullptr));
  GCharPtr mime(g_content_type_get_mime_type(guessed.get()));
  std::string type = mime ? mime.get() : "application/octet-stream";
  // The extension decides the type for scripts and HTML whatever the guess said, because browsers
  // load module scripts only when served with a JavaScript MIME type.
  if (it->first.ends_with(".js") || it->first.ends_with(".mjs")) type = "text/javascript";
  if (it->first.ends_with(".html") || it->first.ends_with(".htm")) type = "text/html";

  std::vector<std::pair<std::string, std::string>> headers;
  // The configured CSP comes first, then each string-valued entry of security_headers. Non-string
  // entries are skipped, and a security_headers value that is not an object adds nothing.
  if (app->context.config.csp)
    headers.emplace_back("Content-Security-Policy", *app->context.config.csp);
  if (app->context.config.security_headers.is_object())
    for (const auto& [name, value] : app->context.config.security_headers.items())
      if (value.is_string()) headers.emplace_back(name, value.get<std::string>());
  // Found content is always answered with status 200 and the whole asset.
  finish(request, 200, type, content, headers);
}

// ---- page calls ---------------------------------------------------------------------------

std::string read_body(WebKitURISchemeRequest* request) {
  // The body is read in 16 KiB chunks until the read returns 0 (end) or -1 (error); after an error
  // the bytes read so far are returned. A request with no body stream gives an empty string, which
  // serve_ipc reads as "{}".
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  std::string body;
  if (!stream) return body;
  char buffer[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  return body;
}

std::string header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // A missing header set or a missing header both give "", which callers treat as "not sent".
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? value : "";
}

// The command is the whole path after the first "/", percent-decoded.
std::string command_of(WebKitURISchemeRequest* request) {
  auto parsed = parse_url(webkit_uri_scheme_request_get_uri(request));
  if (!parsed) return "";
  const std::string& path = parsed->path;
  if (parsed->host != "localhost" || path.size() < 2 || path.front() != '/') return "";
  GCharPtr decoded(g_uri_unescape_string(path.c_str() + 1, nullptr));
  return decoded ? decoded.get() : "";
}

std::string reply_json(bool ok, const std::string& payload) {
  // On success the payload is spliced in as it is, so it must already be JSON text: "42" becomes
  // {"ok":true,"value":42}. On failure the payload is a message, escaped by the JSON library with
  // invalid UTF-8 replaced instead of throwing.
  if (ok) return "{\"ok\":true,\"value\":" + payload + "}";
  return nlohmann::json{{"ok", false}, {"error", payload}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Responder responder_for(AppImpl* app, WebKitURISchemeRequest* request, std::string origin) {
  // The request gets an extra reference that every copy of the responder shares. This keeps it
  // valid after serve_ipc returns, so a handler can answer later.
  auto held = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(
      WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  // Each answer is status 200, with success or failure carried in the body. The reply is built on
  // the answering thread but finished only on the main thread; answers from other threads are
  // queued, and the queueing result is ignored.
  return Responder([app, held, origin = std::move(origin)](bool ok, std::string payload) {
    auto send = [held, origin, body = reply_json(ok, payload)]() {
      std::vector<std::pair<std::string, std::string>> headers{{"Cache-Control", "no-store"}};
      // The origin is echoed only when the caller had a real one. serve_ipc passes "" otherwise,
      // and then the reply carries no allow-origin header.
      if (!origin.empty()) headers.emplace_back("Access-Control-Allow-Origin", origin);
      finish(held->get(), 200, "application/json", body, headers);
    };
    if (AppHandle::is_main_thread())
      send();
    else
      (void)detail::queue_on_main(app, std::move(send));
  });
}

// Which of the shell's own handlers serves "plugin:<name>|<operation>": a core area, a plugin,
// or none (false).
bool dispatch_plugin(AppImpl* app, const InvokeRequest& request, const Responder& responder) {
  // Callers pass only commands that start with "plugin:", which is 7 characters long. For example,
  // "plugin:window|close" gives the name "window" and the operation "close"; a command with no "|"
  // is not served.
  std::string_view rest = std::string_view(request.command).substr(7);  // after "plugin:"
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view name = rest.substr(0, bar);
  std::string_view operation = rest.substr(bar + 1);
  if (name == "window" || name == "webview" || name == "path")
    return detail::serve_core_command(name, operation, request, responder);
  // The first plugin with a matching name decides the outcome. If it has no command handler the
  // result is false, and no later plugin of the same name is tried.
  for (const auto& plugin : app->plugins)
    if (plugin.name == name) return plugin.command && plugin.command(operation, request, responder);
  return false;
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  std::string origin = header(request, "Origin");
  // An Origin of "null", sent for opaque origins such as sandboxed frames, counts the same as no
  // origin.
  bool has_origin = !origin.empty() && origin != "null";
  // The method is fetched twice so that a null from either call falls back to "".
  std::string method = webkit_uri_scheme_request_get_http_method(request)
                           ? webkit_uri_scheme_request_get_http_method(request)
                           : "";

  if (method == "OPTIONS") {  // a CORS preflight: answer it, act on nothing
    std::vector<std::pair<std::string, std::string>> headers;
    // Allow headers are sent only to a real origin. A call with no origin gets a bare 204, so the
    // browser does not let the page's POST go ahead.
    if (has_origin) {
      headers = {{"Access-Control-Allow-Origin", origin},
                 {"Access-Control-Allow-Methods", "POST"},
                 {"Access-Control-Allow-Headers", "Content-Type"}};
    }
    finish(request, 204, "text/plain", "", headers);
    return;
  }

  std::string command = command_of(request);
  // The responder is made before any check, so each refusal below goes back through the same JSON
  // reply, with allow-origin set only for a real origin.
  Responder responder = responder_for(app, request, has_origin ? origin : "");

  std::shared_ptr<WindowImpl> window =
      app->window_for_view(webkit_uri_scheme_request_get_web_view(request));
  // Five cases give the same not-allowed answer before the body is read: an unknown web view, no
  // origin, a method other than POST, an empty command, or no authority. The page cannot tell
  // which case applied.
  if (!window || !has_origin || method != "POST" || command.empty() || !app->context.authority) {
    responder.reject(not_allowed(command));
    return;
  }

  // The page's own URL when it is the calling origin's page; otherwise (a subframe) the origin.
  std::string url = origin + "/";
  if (const char* current = webkit_web_view_get_uri(window->view))
    if (detail::origin_of(current) == origin) url = current;
  // The window's label fills both of the first two fields. The local flag is set only when the
  // origin equals LOCAL_ORIGIN exactly.
  acl::Caller caller{window->label, window->label, origin == LOCAL_ORIGIN, url};
  // The authority decides before the body is read, so a refused call never has its arguments
  // parsed.
  if (!app->context.authority->is_allowed(command, caller)) {
    responder.reject(not_allowed(command));
    return;
  }

  std::string body = read_body(request);
  // An empty body stands for "{}", and nesting deeper than PAGE_JSON_DEPTH is refused with the
  // parser's own message. Any other parse failure, or valid JSON that is not an object such as
  // "[1]" or "5", gets the generic message.
  auto args = parse_outside_json(body.empty() ? "{}" : body, PAGE_JSON_DEPTH);
  if (!args && args.error().kind == OutsideJsonError::Kind::TooDeep) {
    responder.reject(invalid_args(command, "args", args.error().message));
    return;
  }
  if (!args || !args->is_object()) {
    responder.reject(invalid_args(command, "args", "expected a JSON object"));
    return;
  }

  InvokeRequest invoke{command, std::move(*args), window};
  try {
    // Commands starting with "plugin:" go to the shell's own handlers and all others to the app's
    // handler. A false result, or no app handler at all, is answered as command-not-found; an
    // exception thrown while dispatching is answered with its what() text.
    bool handled = command.starts_with("plugin:")
                       ? dispatch_plugin(app, invoke, responder)
                       : (app->invoke_handler && app->invoke_handler(invoke, responder));
    if (!handled) responder.reject(command_not_found(command));
  } catch (const std::exception& e) {
    responder.reject(e.what());
  }
}

}  // namespace

namespace detail {

std::string origin_of(std::string_view url) {
  auto parsed = parse_url(url);
  // A URL that cannot be parsed, or one with an opaque "null" origin, gives "". So in serve_ipc an
  // empty result never equals the caller's non-empty origin.
  if (!parsed) return "";
  std::string origin = parsed->origin();
  return origin == "null" ? "" : origin;
}

void register_schemes(AppImpl* app, WebKitWebContext* context) {
  // Both handlers receive the app as their data and no destroy notify is given, so the app must
  // outlive the web context.
  webkit_web_context_register_uri_scheme(context, std::string(LOCAL_SCHEME).c_str(), serve_local,
                                         app, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(IPC_SCHEME).c_str(), serve_ipc, app,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (std::string_view scheme : {LOCAL_SCHEME, IPC_SCHEME}) {
    std::string s(scheme);
    // Marking both schemes secure lets their pages count as secure contexts. Marking them
    // CORS-enabled lets pages fetch from them under CORS, which is why serve_ipc answers preflight
    // requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  // Only the app's own pages may show local content: a remote page cannot frame or open it.
  webkit_security_manager_register_uri_scheme_as_display_isolated(
      security, std::string(LOCAL_SCHEME).c_str());
}

}  // namespace detail
}  // namespace shell
