#pragma once
// The page command that saves a file into the download folder: the app fetches the address
// itself, with the web view's cookies and a referrer derived from the page, follows redirects
// itself and streams the body into a file of a free name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/core/result.hpp"
#include "util.hpp"

namespace app::invoke {

// The only argument of `download_file`, under the key "params".
struct DownloadFileParams {
  std::string url;
  std::string filename;
  std::optional<std::string> language;    // of the toasts; absent: from the environment
  std::optional<std::string> user_agent;  // of every request
  std::optional<std::string> page_url;    // the page that asked; only used when trusted
};

// Reads "params" from the page's argument object: an object with the five keys (unknown keys
// ignored) or an array of exactly five values. The error is the shell's invalid-arguments text.
shell::Result<DownloadFileParams> decode_download_params(const nlohmann::json& args);

// ---- the client and the request headers ----------------------------------------------------

// The one HTTP client of all downloads: built on first use, never rebuilt; safe to share
// between downloads running at once.
struct DownloadClient;
shell::Result<const DownloadClient*> download_client();

// The page URL, normalised, when it has the origin of the web view's current http(s) page.
std::optional<std::string> trusted_page_url(const std::optional<std::string>& page_url,
                                            const std::optional<std::string>& current_url);

// A cookie as the web view's store reports it.
struct StoredCookie {
  std::string name, value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<bool> secure;
  std::optional<std::int64_t> expires;  // seconds since the epoch; absent: a session cookie
};
// The cookies a store holds for an address; an error when the store cannot be asked.
using CookieQuery = std::function<shell::Result<std::vector<StoredCookie>>(const std::string& url)>;

// For a request to an IP address: the cookies of `store` whose domain is that address and whose
// secure flag, expiry and path fit the request, longest path first. The web engine's own
// matching is not relied on for IP hosts.
std::vector<StoredCookie> cookies_for_ip_request(std::vector<StoredCookie> store,
                                                 const std::string& request_url, std::int64_t now);

// The Cookie header value for a request: "name=value" pairs joined by "; ", or none when no
// cookie is left, the store cannot be asked or the text is no valid header value.
std::optional<std::string> cookie_header_for_url(const CookieQuery& query, const std::string& url);
std::optional<std::string> cookie_header_for_url(const shell::Window& window,
                                                 const std::string& url);

bool is_valid_header_value(std::string_view value);

// The headers the app sets on one download request, at most these three.
struct DownloadHeaders {
  std::optional<std::string> cookie;
  std::optional<std::string> user_agent;
  std::optional<std::string> referer;
};

DownloadHeaders build_download_headers(const std::optional<std::string>& cookie,
                                       const std::optional<std::string>& user_agent,
                                       const std::optional<std::string>& page_url,
                                       const std::string& request_url);

// ---- downloads the engine writes ------------------------------------------------------------

// The engine saves its downloads itself, and on a failure it removes whatever stands at the
// destination it was given, so it is never given a name in the folder: it writes into a private
// folder of the download folder (a hidden, random name that only the owner may enter), and only
// the finished file is given its free name there, exclusively, as the command's files are. A
// process that ends midway leaves nothing under a name the user would take for the download.

// `check_file_or_append` of `path`, counting on from a new counter when that name is held (by a
// file or a dangling link) and its own counter can go no higher (a snapshot).
std::string free_download_name(const std::string& path);

// Makes a private folder in `folder` and answers the engine's destination in it: `name` there.
shell::Result<std::filesystem::path> make_engine_destination(const std::filesystem::path& folder,
                                                             const std::string& name);

// Gives the file the engine finished at `destination` the first free name from its own on, in
// the download folder, and removes its private folder; answers where the file is now. A path
// that is not such a destination is answered unchanged.
shell::Result<std::filesystem::path> publish_engine_download(
    const std::filesystem::path& destination);

// Removes the private folder of an engine download that ended without its file.
void discard_engine_download(const std::filesystem::path& destination);

// ---- the download road ---------------------------------------------------------------------

// What a download needs from the window and the app that started it.
struct DownloadEnvironment {
  std::function<shell::Result<std::filesystem::path>()> download_dir;
  std::function<std::optional<std::string>()> current_url;  // of the calling web view
  std::function<std::optional<std::string>(const std::string& url)> cookie_header;
  std::function<void(app_lib::util::DownloadMessageKind)> toast;
};

// One whole download, toasts included; answers the saved file or the error text for the page.
// Blocks the calling thread until the body is written.
shell::Result<std::filesystem::path> run_download(const DownloadFileParams& params,
                                                  const DownloadEnvironment& environment);

// The command: run_download with the calling window's toasts, URL and cookies and the app's
// download folder.
shell::Result<void> download_file(const shell::Window& window, const shell::AppHandle& app,
                                  const DownloadFileParams& params);

// The body of the command's task: decodes "params" from the call, runs the download and answers
// the page's promise (null, or the error text).
void download_file_task(const shell::InvokeRequest& request, const shell::Responder& responder);

}  // namespace app::invoke
