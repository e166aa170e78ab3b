#include "app/hooks.hpp"

#include <cstdio>
#include <filesystem>

#include "app/download.hpp"
#include "app/window.hpp"
#include "shell/text.hpp"
#include "shell/url.hpp"
#include "util.hpp"

namespace app::window {

namespace fs = std::filesystem;

shell::NewWindowResponse handle_new_window_request(const shell::AppHandle& app,
                                                   const shell::ShellConfig& shell_config,
                                                   const config::YarlConfig& config,
                                                   bool new_window, const std::string& url,
                                                   const shell::NewWindowFeatures& features) {
  using Kind = shell::NewWindowResponse::Kind;
  auto parsed = shell::parse_url(url);
  const bool blank = parsed && parsed->scheme == "about" && parsed->path == "blank";
  if (!new_window && !blank) return {Kind::Deny, nullptr};

  auto state = app.state<MultiWindowState>();
  if (!state) return {Kind::Deny, nullptr};
  std::string label = next_window_label(*state);
  auto built =
      build_window(app, config, shell_config, WindowRequest{url, features, std::move(label), true});
  if (!built) {
    std::fprintf(stderr, "[Yarl] Failed to open requested window: %s\n",
                 built.error().message.c_str());
    return {Kind::Deny, nullptr};
  }
  const std::string title = parsed && !parsed->host.empty() ? parsed->host : url;
  (void)built->set_title(title);
  (void)built->set_focus();
  return {Kind::Create, built->impl()};
}

namespace {

// The name an engine download is saved under, before sanitizing.
std::string engine_download_name(const shell::DownloadEvent& event) {
  const std::string proposed = shell::to_valid_utf8(event.destination.filename().string());
  if (!proposed.empty()) return proposed;
  if (auto url = shell::parse_url(event.url)) {
    const std::string& path = url->path;
    const auto slash = path.find_last_of('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!last.empty()) return last;
  }
  return "download";
}

// A page that downloads an address of its own making (blob:) is told how the download ended, for
// a page that is granted no command has no other way to learn it. The site script's story pages
// define `window.__YARL_DOWNLOAD_ENDED__` before any script of the page runs, so that none can
// replace it, and wait for it to be called with their address and whether the file was saved.
// Only blob: addresses are told, and only to a page of the origin that made the address: another
// address (a link's, a navigation's) need not belong to the page that the web view shows when
// the download ends, and a frame of another origin inside the page makes blob: addresses of its
// own, whose downloads are none of the page's business.
void tell_page(const shell::Window& window, const std::string& url, bool saved) {
  if (!url.starts_with("blob:")) return;
  const auto address = shell::parse_url(url);
  const auto page = window.url();
  if (!address || !page) return;
  const auto shown = shell::parse_url(*page);
  const std::string origin = address->origin();
  if (!shown || origin == "null" || shown->origin() != origin) return;
  (void)window.eval(
      "typeof window.__YARL_DOWNLOAD_ENDED__ === 'function' && "
      "window.__YARL_DOWNLOAD_ENDED__(" +
      app_lib::util::js_string_literal(url) + ", " + (saved ? "true" : "false") + ")");
}

}  // namespace

bool handle_download_event(const shell::AppHandle& app, const shell::Window& window,
                           shell::DownloadEvent& event) {
  using app_lib::util::DownloadMessageKind;
  using app_lib::util::get_download_message_with_lang;
  if (event.kind == shell::DownloadEvent::Kind::Requested) {
    // A refused download reports no end of its own.
    auto refuse = [&](bool toast) {
      if (auto own = app.get_window(window.label()); own && toast)
        app_lib::util::show_toast(
            *own, get_download_message_with_lang(DownloadMessageKind::CannotSave, std::nullopt));
      tell_page(window, event.url, false);
      return false;
    };
    auto dir = app_lib::util::get_download_dir(app);
    if (!dir) {
      std::fprintf(stderr, "[Yarl] Failed to resolve download dir: %s\n",
                   dir.error().message.c_str());
      return refuse(true);
    }
    const auto path = *dir / app_lib::util::sanitize_download_filename(engine_download_name(event));
    if (!shell::is_valid_utf8(path.string())) {
      std::fprintf(stderr, "[Yarl] Download destination is not valid UTF-8\n");
      return refuse(false);
    }
    const auto name = fs::path(invoke::free_download_name(path.string())).filename();
    auto destination = invoke::make_engine_destination(*dir, name.string());
    if (!destination) {
      std::fprintf(stderr, "[Yarl] Failed to prepare the download: %s\n",
                   destination.error().message.c_str());
      return refuse(true);
    }
    event.destination = std::move(*destination);
    return true;
  }
  bool saved = event.success;
  if (event.path && saved) {
    if (auto published = invoke::publish_engine_download(*event.path)) {
      event.path = std::move(*published);
    } else {
      std::fprintf(stderr, "[Yarl] Failed to save the download: %s\n",
                   published.error().message.c_str());
      event.path.reset();
      saved = false;
    }
  } else if (event.path) {
    invoke::discard_engine_download(*event.path);
  }
  std::optional<shell::Window> target = app.get_window(window.label());
  if (!target) target = app.get_window(MAIN_WINDOW_LABEL);
  if (target)
    app_lib::util::show_toast(
        *target,
        get_download_message_with_lang(
            saved ? DownloadMessageKind::Success : DownloadMessageKind::Failure, std::nullopt));
  tell_page(window, event.url, saved);
  return true;
}

bool allow_navigation(const std::string&) { return true; }

void handle_document_title_changed(const shell::Window& window, const std::string& title) {
  if (shell::trim_unicode_space(title).empty()) return;
  if (auto set = window.set_title(title); !set)
    std::fprintf(stderr, "[Yarl] Failed to update the macOS tab title: %s\n",
                 set.error().message.c_str());
}

}  // namespace app::window
