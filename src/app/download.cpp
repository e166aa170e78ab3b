#include "app/download.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <utility>

#include "shell/text.hpp"
#include "shell/url.hpp"

namespace app::invoke {

namespace fs = std::filesystem;
using app_lib::util::DownloadMessageKind;

// ---- arguments ------------------------------------------------------------------------------

namespace {

constexpr std::string_view kCommand = "download_file";
constexpr std::array<std::string_view, 5> kParamKeys = {"url", "filename", "language", "user_agent",
                                                        "page_url"};

std::unexpected<shell::Error> params_error(std::string reason) {
  return shell::fail(shell::invalid_args(kCommand, "params", reason));
}

// Reads one field: the first two are required texts, the others optional texts.
shell::Result<std::optional<std::string>> read_field(const nlohmann::json* value,
                                                     std::size_t index) {
  const std::string key(kParamKeys[index]);
  const bool required = index < 2;
  if (!value || value->is_null()) {
    if (required) return params_error("missing field `" + key + "`");
    return std::nullopt;
  }
  if (!value->is_string())
    return params_error("invalid type: " + std::string(value->type_name()) +
                        ", expected a string at `" + key + "`");
  return value->get<std::string>();
}

}  // namespace

shell::Result<DownloadFileParams> decode_download_params(const nlohmann::json& args) {
  const nlohmann::json* params = nullptr;
  if (args.is_object())
    if (auto it = args.find("params"); it != args.end()) params = &*it;
  if (!params || params->is_null()) return params_error("missing required key params");

  std::array<const nlohmann::json*, 5> values{};
  if (params->is_object()) {
    for (std::size_t i = 0; i < values.size(); ++i)
      if (auto it = params->find(kParamKeys[i]); it != params->end()) values[i] = &*it;
  } else if (params->is_array()) {
    if (params->size() != values.size())
      return params_error("invalid length " + std::to_string(params->size()) +
                          ", expected struct DownloadFileParams with 5 elements");
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = &(*params)[i];
  } else {
    return params_error("invalid type: " + std::string(params->type_name()) +
                        ", expected struct DownloadFileParams");
  }

  std::array<std::optional<std::string>, 5> fields;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto field = read_field(values[i], i);
    if (!field) return std::unexpected(field.error());
    fields[i] = std::move(*field);
  }
  return DownloadFileParams{std::move(*fields[0]), std::move(*fields[1]), std::move(fields[2]),
                            std::move(fields[3]), std::move(fields[4])};
}

// ---- the client -----------------------------------------------------------------------------

// Downloads share DNS answers and TLS sessions; each download keeps its own connections.
struct DownloadClient {
  struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
  };
  std::unique_ptr<CURLSH, ShareDeleter> share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<DownloadClient*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<DownloadClient*>(self)->locks[data].unlock();
  }

  // The client's defaults, except that redirects and the Referer are the caller's business.
  void configure(CURL* easy) const {
    curl_easy_setopt(easy, CURLOPT_SHARE, share.get());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_AUTOREFERER, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Headers of a proxy's CONNECT answer are not the server's answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
};

namespace {

shell::Result<std::unique_ptr<DownloadClient>> build_client() {
  const std::string prefix = "Failed to build download HTTP client: ";
  if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return shell::fail(prefix + curl_easy_strerror(code));
  auto client = std::make_unique<DownloadClient>();
  client->share.reset(curl_share_init());
  if (!client->share) return shell::fail(prefix + "cannot create the shared state");
  CURLSH* share = client->share.get();
  CURLSHcode code = curl_share_setopt(share, CURLSHOPT_USERDATA, client.get());
  if (code == CURLSHE_OK)
    code = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &DownloadClient::lock);
  if (code == CURLSHE_OK)
    code = curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &DownloadClient::unlock);
  if (code == CURLSHE_OK) code = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (code == CURLSHE_OK)
    code = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (code != CURLSHE_OK) return shell::fail(prefix + curl_share_strerror(code));
  return client;
}

}  // namespace

namespace {

// Storage for a value that is never destroyed: downloads still running while the process exits
// keep a valid client.
template <class T>
class Immortal {
 public:
  template <class... Args>
  explicit Immortal(Args&&... args) {
    std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
  }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace

shell::Result<const DownloadClient*> download_client() {
  // The static's initialisation is the once-only guard: concurrent first callers wait for it.
  static const Immortal<shell::Result<std::unique_ptr<DownloadClient>>> built(build_client());
  const auto& client = built.get();
  if (!client) return std::unexpected(client.error());
  return client->get();
}

// ---- headers --------------------------------------------------------------------------------

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

namespace {

bool is_http(const shell::Url& url) { return url.scheme == "http" || url.scheme == "https"; }

// An IP address literal, as the host of a URL or the domain of a cookie (brackets allowed).
struct IpAddress {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (text.starts_with("[")) text.remove_prefix(1);
  if (text.ends_with("]")) text.remove_suffix(1);
  const std::string host(text);
  IpAddress ip;
  if (inet_pton(AF_INET, host.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, host.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// The path match of cookies (RFC 6265, 5.1.4).
bool path_matches(const std::optional<std::string>& cookie_path, std::string_view request_path) {
  const std::string path = cookie_path && cookie_path->starts_with("/") ? *cookie_path : "/";
  if (request_path == path) return true;
  return request_path.starts_with(path) &&
         (path.ends_with("/") || request_path[path.size()] == '/');
}

}  // namespace

std::optional<std::string> trusted_page_url(const std::optional<std::string>& page_url,
                                            const std::optional<std::string>& current_url) {
  if (!page_url || !current_url) return std::nullopt;
  auto page = shell::parse_url(*page_url);
  auto current = shell::parse_url(*current_url);
  if (!page || !current) return std::nullopt;
  if (!is_http(*current)) return std::nullopt;
  if (page->origin() != current->origin()) return std::nullopt;
  return page->serialize();
}

std::vector<StoredCookie> cookies_for_ip_request(std::vector<StoredCookie> store,
                                                 const std::string& request_url, std::int64_t now) {
  auto request = shell::parse_url(request_url);
  if (!request) return {};
  auto host = parse_ip(request->host);
  if (!host) return {};
  std::erase_if(store, [&](const StoredCookie& cookie) {
    if (!cookie.domain) return true;
    std::string_view domain = *cookie.domain;
    if (domain.starts_with(".")) domain.remove_prefix(1);
    if (parse_ip(domain) != host) return true;
    if (cookie.secure.value_or(false) && request->scheme != "https") return true;
    if (cookie.expires && (*cookie.expires < 1 || *cookie.expires <= now)) return true;
    return !path_matches(cookie.path, request->path);
  });
  std::stable_sort(store.begin(), store.end(), [](const StoredCookie& a, const StoredCookie& b) {
    auto length = [](const StoredCookie& c) { return c.path ? c.path->size() : std::size_t{1}; };
    return length(a) > length(b);
  });
  return store;
}

std::optional<std::string> cookie_header_for_url(const CookieQuery& query, const std::string& url) {
  auto request = shell::parse_url(url);
  std::vector<StoredCookie> cookies;
  if (request && !request->host.empty() && parse_ip(request->host)) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (now < 0) return std::nullopt;
    auto store = query(url);
    if (!store) return std::nullopt;
    cookies = cookies_for_ip_request(std::move(*store), url, now);
  } else {
    auto found = query(url);
    if (!found) return std::nullopt;
    cookies = std::move(*found);
  }
  if (cookies.empty()) return std::nullopt;
  std::string header;
  for (const auto& cookie : cookies) {
    if (!header.empty()) header += "; ";
    header += cookie.name + "=" + cookie.value;
  }
  if (!is_valid_header_value(header)) return std::nullopt;
  return header;
}

std::optional<std::string> cookie_header_for_url(const shell::Window& window,
                                                 const std::string& url) {
  // The engine reports no expiry: it keeps expired cookies out of its answer itself.
  CookieQuery query =
      [&window](const std::string& address) -> shell::Result<std::vector<StoredCookie>> {
    auto cookies = window.cookies_for_url(address);
    if (!cookies) return std::unexpected(cookies.error());
    std::vector<StoredCookie> out;
    out.reserve(cookies->size());
    for (auto& c : *cookies) {
      StoredCookie stored{std::move(c.name), std::move(c.value)};
      if (!c.domain.empty()) stored.domain = std::move(c.domain);
      if (!c.path.empty()) stored.path = std::move(c.path);
      stored.secure = c.secure;
      out.push_back(std::move(stored));
    }
    return out;
  };
  return cookie_header_for_url(query, url);
}

DownloadHeaders build_download_headers(const std::optional<std::string>& cookie,
                                       const std::optional<std::string>& user_agent,
                                       const std::optional<std::string>& page_url,
                                       const std::string& request_url) {
  DownloadHeaders headers;
  if (cookie) headers.cookie = *cookie;
  if (user_agent && is_valid_header_value(*user_agent)) headers.user_agent = *user_agent;
  if (!page_url) return headers;

  auto page = shell::parse_url(*page_url);
  auto request = shell::parse_url(request_url);
  if (!page || !request || !is_http(*page) || !is_http(*request)) return headers;
  page->username.clear();
  page->password.clear();
  page->fragment.reset();
  std::optional<std::string> referer;
  if (page->origin() == request->origin())
    referer = page->serialize();
  else if (!(page->scheme == "https" && request->scheme == "http"))
    referer = page->origin() + "/";
  if (referer && is_valid_header_value(*referer)) headers.referer = std::move(referer);
  return headers;
}

// ---- one HTTP exchange ----------------------------------------------------------------------

namespace {

std::string reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string status_text(long status) {
  std::string reason = reason_phrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// One GET request: sent on construction, its head awaited with wait_for_head, its body read with
// next_chunk. libcurl's multi interface is driven on the calling thread, and the transfer is
// paused while a chunk waits to be taken, so no more than one chunk is ever held.
class Exchange {
 public:
  Exchange(const DownloadClient& client, const std::string& address, const DownloadHeaders& headers)
      : multi_(curl_multi_init()), easy_(curl_easy_init()) {
    if (!multi_ || !easy_) {
      finish(CURLE_OUT_OF_MEMORY);
      return;
    }
    client.configure(easy_.get());
    curl_easy_setopt(easy_.get(), CURLOPT_HTTPGET, 1L);
    // The parser's serialization is already what goes on the wire; the client must not read
    // it again in its own way.
    curl_easy_setopt(easy_.get(), CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy_.get(), CURLOPT_PATH_AS_IS, 1L);
    auto add = [this](const char* name, const std::optional<std::string>& value) {
      if (!value) return;
      const std::string line = std::string(name) + ": " + *value;
      request_headers_.reset(curl_slist_append(request_headers_.release(), line.c_str()));
    };
    add("Cookie", headers.cookie);
    add("User-Agent", headers.user_agent);
    add("Referer", headers.referer);
    curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, request_headers_.get());
    curl_easy_setopt(easy_.get(), CURLOPT_ERRORBUFFER, error_buffer_.data());
    curl_easy_setopt(easy_.get(), CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(easy_.get(), CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_.get(), CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(easy_.get(), CURLOPT_WRITEDATA, this);
    if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
      finish(CURLE_FAILED_INIT);
      return;
    }
    added_ = true;
  }

  ~Exchange() {
    if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Waits for the final head (status and headers); the error is the client's own text.
  shell::Result<void> wait_for_head() {
    while (!head_done_ && !done_) step();
    if (!head_done_) return shell::fail(error_text());
    return {};
  }

  long status() const { return status_; }
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers_)
      if (iequals(key, name)) return value;
    return std::nullopt;
  }

  // The next piece of the body, or none at its end; the error is the client's own text.
  shell::Result<std::optional<std::string>> next_chunk() {
    for (;;) {
      if (!buffer_.empty()) {
        std::string chunk;
        chunk.swap(buffer_);
        if (paused_) {
          // May deliver the held data into the buffer right away.
          paused_ = false;
          curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
        }
        return chunk;
      }
      if (done_) {
        if (result_ != CURLE_OK) return shell::fail(error_text());
        return std::nullopt;
      }
      step();
    }
  }

 private:
  static constexpr std::size_t kChunkLimit = 256 * 1024;

  struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };
  struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new head: an interim answer (1xx) is followed by the real one.
      self->headers_.clear();
      self->status_ = 0;
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view code = trim_blanks(line.substr(space + 1));
        code = code.substr(0, code.find(' '));
        std::from_chars(code.data(), code.data() + code.size(), self->status_);
      }
    } else if (trim_blanks(line).empty()) {
      if (self->status_ >= 200 || self->status_ == 101 || self->status_ < 100)
        self->head_done_ = true;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      self->headers_.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                  std::string(trim_blanks(line.substr(colon + 1))));
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    if (self->buffer_.size() >= kChunkLimit) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buffer_.append(data, size * count);
    return size * count;
  }

  void step() {
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi_.get(), &running); code != CURLM_OK) {
      multi_error_ = curl_multi_strerror(code);
      finish(CURLE_RECV_ERROR);
      return;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left))
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get())
        finish(message->data.result);
    if (done_ || head_done_ || !buffer_.empty()) return;
    // No time limit of the app's own: the wait is only the polling interval.
    curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
  }

  void finish(CURLcode result) {
    done_ = true;
    result_ = result;
  }

  std::string error_text() const {
    if (!multi_error_.empty()) return multi_error_;
    if (error_buffer_[0] != '\0') return error_buffer_.data();
    return curl_easy_strerror(result_);
  }

  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, ListDeleter> request_headers_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  bool added_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string multi_error_;
  bool head_done_ = false;
  long status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string buffer_;
  bool paused_ = false;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;
constexpr int kMaxCreateAttempts = 100;

// Sends the requests of one download, following redirects, until the final answer's head.
shell::Result<std::unique_ptr<Exchange>> fetch(const DownloadClient& client, shell::Url url,
                                               std::optional<std::string> page_url,
                                               const DownloadFileParams& params,
                                               const DownloadEnvironment& environment) {
  for (int hops = 0;; ++hops) {
    if (!is_http(url)) return shell::fail("Downloads require an HTTP(S) URL");
    // The one text of this address that both the cookie query and the client get.
    const std::string address = url.serialize_without_fragment();
    DownloadHeaders headers = build_download_headers(environment.cookie_header(address),
                                                     params.user_agent, page_url, address);
    page_url = headers.referer;
    auto exchange = std::make_unique<Exchange>(client, address, headers);
    if (auto head = exchange->wait_for_head(); !head) return std::unexpected(head.error());

    auto location = exchange->header("Location");
    if (!is_redirect(exchange->status()) || !location) return exchange;
    if (hops == kMaxRedirects) return shell::fail("Download exceeded 10 redirects");
    if (!is_visible_ascii(*location))
      return shell::fail("Invalid download redirect: the Location header is not visible ASCII");
    auto next = shell::parse_url(*location, url);
    if (!next) return shell::fail("Invalid download redirect: " + next.error().message);
    url = std::move(*next);
  }
}

struct UniqueFd {
  int fd = -1;
  explicit UniqueFd(int value = -1) : fd(value) {}
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
};

std::string create_error(int error) {
  return "Failed to create file: " + std::string(std::strerror(error));
}

// ---- private folders --------------------------------------------------------------------------

// The private folders of engine downloads are named so, with mkdtemp's six letters and digits.
constexpr std::string_view kEngineFolderPrefix = ".yarl-download-";

bool is_engine_folder_name(std::string_view name) {
  if (!name.starts_with(kEngineFolderPrefix)) return false;
  name.remove_prefix(kEngineFolderPrefix.size());
  return name.size() == 6 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A process that ends in the middle of an engine download (a crash, a kill, a power cut) leaves
// its private folder behind, and the dot of its name hides it nowhere on FAT. The next download
// into that folder removes such folders, but only once nobody can still be using them: a
// download holds an exclusive lock (flock) on its folder from the moment it has made it until it
// has removed it. The kernel ends the lock with the process however the process ends, so an
// unlocked folder is a leftover at once, with no age to guess; and it holds between the
// downloads of this process and those of any other (a second instance of the app) alike. A
// folder is locked only after mkdtemp has made it, so a clean-up may take it in between: the
// download then finds its folder gone once it holds the lock, and makes another.
class HeldFolders {
 public:
  void hold(const std::string& folder, UniqueFd lock) {
    const std::lock_guard guard(mutex_);
    held_.emplace(folder, std::move(lock));
  }
  void release(const std::string& folder) {
    const std::lock_guard guard(mutex_);
    held_.erase(folder);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, UniqueFd> held_;
};

HeldFolders& held_folders() {
  // Downloads still running while the process exits keep valid locks.
  static Immortal<HeldFolders> folders;
  return folders.get();
}

// Locks a folder that mkdtemp has just made. Gone: a clean-up removed it before the lock was
// taken, or holds it now to do so. Unlocked: the file system takes no locks, and no clean-up
// takes a folder there either.
enum class Claim { Held, Unlocked, Gone };

Claim lock_new_folder(const std::string& path) {
  UniqueFd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (lock.fd < 0) return errno == ENOENT ? Claim::Gone : Claim::Unlocked;
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0)
    // A clean-up holds it now and removes it.
    return errno == EWOULDBLOCK ? Claim::Gone : Claim::Unlocked;
  struct stat opened, named;
  if (::fstat(lock.fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      !same_file(opened, named))
    return Claim::Gone;
  held_folders().hold(path, std::move(lock));
  return Claim::Held;
}

// Removes from `folder` the private folders that downloads of ended processes left empty. Only
// what is certainly such a folder goes: a directory (never a link, which is not followed) of
// the private folders' name pattern, owned by this user, that no running download holds, and
// only while empty (rmdir removes nothing else): one that still holds a file is kept for the
// user to find.
void remove_left_private_folders(const fs::path& folder) {
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
  const int at = ::dirfd(dir.get());
  const uid_t user = ::geteuid();
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_engine_folder_name(entry->d_name)) continue;
    struct stat named, opened;
    if (::fstatat(at, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) ||
        named.st_uid != user)
      continue;
    const UniqueFd lock(
        ::openat(at, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (lock.fd < 0 || ::fstat(lock.fd, &opened) != 0 || !same_file(named, opened) ||
        ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0)
      continue;
    ::unlinkat(at, entry->d_name, AT_REMOVEDIR);
  }
}

// The body of a download is written into a file of the folder that has no name anyone would
// take for the download; only the complete body is given its free final name, and a failure
// (or the end of the process) never touches a name in the folder that others may have taken
// since. The file is anonymous where the file system allows (O_TMPFILE: it vanishes with the
// process), else a hidden ".part" file of a random name.
class PrivateFile {
 public:
  static shell::Result<PrivateFile> create(const fs::path& folder) {
    PrivateFile file;
    int error = 0;
    shell::async::spawn_blocking([&] {
      remove_left_private_folders(folder);
      file.fd_.fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      error = errno;
      if (file.fd_.fd >= 0 || (error != EOPNOTSUPP && error != EISDIR && error != EINVAL)) return;
      std::random_device random;
      for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof name, ".yarl-download-%08x%08x.part", random(), random());
        const fs::path path = folder / name;
        file.fd_.fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        error = errno;
        if (file.fd_.fd >= 0) file.temp_path_ = path.native();
        if (file.fd_.fd >= 0 || error != EEXIST) return;
      }
    });
    if (file.fd_.fd < 0) return shell::fail(create_error(error));
    return file;
  }

  // A file that another writer has filled under a private name: it is given its free name the
  // same way, and removed when it never gets one.
  static PrivateFile adopt(const fs::path& path) {
    PrivateFile file;
    file.temp_path_ = path.native();
    return file;
  }

  PrivateFile(PrivateFile&& other) noexcept
      : fd_(std::move(other.fd_)), temp_path_(std::exchange(other.temp_path_, std::nullopt)) {}
  PrivateFile& operator=(PrivateFile&&) = delete;
  ~PrivateFile() {
    // Only the file's own random name, never one the download was to take.
    if (temp_path_) ::unlink(temp_path_->c_str());
  }

  int fd() const { return fd_.fd; }

  // Gives the file the first free name from `target` on, exclusively: a name that another
  // download or the user took since the check moves on to the next one, and nothing is ever
  // replaced.
  shell::Result<std::string> publish(const std::string& target) {
    std::string candidate = app_lib::util::check_file_or_append(target);
    for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
      int error = 0;
      shell::async::spawn_blocking([&] { error = take_name(candidate); });
      if (error == 0) return candidate;
      if (error != EEXIST) return shell::fail(create_error(error));
      std::string next = app_lib::util::check_file_or_append(candidate);
      // Something that does not count as existing (a dangling link) still holds the name.
      if (next == candidate)
        next =
            app_lib::util::check_file_or_append(app_lib::util::next_download_candidate(candidate));
      candidate = std::move(next);
    }
    return shell::fail("Failed to create file: no free download filename");
  }

 private:
  PrivateFile() = default;

  // 0, or the errno of the attempt.
  int take_name(const std::string& name) {
    if (!temp_path_) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.fd);
      return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0
                 ? 0
                 : errno;
    }
    if (::link(temp_path_->c_str(), name.c_str()) == 0) {
      ::unlink(temp_path_->c_str());
      temp_path_.reset();
      return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    // A file system without hard links may still rename without replacing.
    if (::renameat2(AT_FDCWD, temp_path_->c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      temp_path_.reset();
      return 0;
    }
    if (errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    return rename_onto_placeholder(name);
  }

  // For file systems with neither (FAT, SMB shares without Unix extensions, many FUSE file
  // systems): the name is claimed by an exclusive create, and only that empty file of our own is
  // then replaced by the finished one. Whatever stands at the name instead, we leave alone.
  int rename_onto_placeholder(const std::string& name) {
    struct stat own;
    {
      const UniqueFd placeholder(
          ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (placeholder.fd < 0) return errno;
      if (::fstat(placeholder.fd, &own) != 0) {
        const int error = errno;
        ::unlink(name.c_str());
        return error;
      }
      // Closed before the rename: some of these file systems refuse to replace an open file.
    }
    const auto still_own = [&] {
      struct stat now;
      return ::lstat(name.c_str(), &now) == 0 && now.st_dev == own.st_dev &&
             now.st_ino == own.st_ino && now.st_size == 0;
    };
    // Taken from us in the meantime: the next free name.
    if (!still_own()) return EEXIST;
    if (::rename(temp_path_->c_str(), name.c_str()) != 0) {
      const int error = errno;
      if (still_own()) ::unlink(name.c_str());
      return error;
    }
    temp_path_.reset();
    return 0;
  }

  UniqueFd fd_;
  std::optional<std::string> temp_path_;
};

bool write_all(int fd, std::string_view data, int& error) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The folder of an engine download's destination, when it is one of those folders.
std::optional<fs::path> engine_folder_of(const fs::path& destination) {
  fs::path folder = destination.parent_path();
  if (!is_engine_folder_name(folder.filename().native()) || destination.filename().empty())
    return std::nullopt;
  return folder;
}

// Removes the private folder of a download that has ended, and only then lets go of its lock.
void remove_engine_folder(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  if (error)
    std::fprintf(stderr, "[Yarl] Failed to remove %s: %s\n", folder.c_str(),
                 error.message().c_str());
  held_folders().release(folder.native());
}

}  // namespace

// ---- downloads the engine writes -------------------------------------------------------------

std::string free_download_name(const std::string& path) {
  std::string name = app_lib::util::check_file_or_append(path);
  // The free-name rule answers a name whose counter can go no higher although something holds
  // it: a file, or a link to nothing, which does not count as existing.
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0 && app_lib::util::next_download_candidate(name) == name)
    name = app_lib::util::check_file_or_append(app_lib::util::append_download_counter(name));
  return name;
}

shell::Result<fs::path> make_engine_destination(const fs::path& folder, const std::string& name) {
  std::string made;
  int error = 0;
  shell::async::spawn_blocking([&] {
    remove_left_private_folders(folder);
    for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
      std::string pattern = (folder / (std::string(kEngineFolderPrefix) + "XXXXXX")).native();
      if (!::mkdtemp(pattern.data())) {
        error = errno;
        return;
      }
      if (lock_new_folder(pattern) != Claim::Gone) {
        made = std::move(pattern);
        return;
      }
    }
    error = EEXIST;
  });
  if (made.empty()) return shell::fail(create_error(error));
  return fs::path(made) / name;
}

shell::Result<fs::path> publish_engine_download(const fs::path& destination) {
  auto folder = engine_folder_of(destination);
  if (!folder) return destination;
  const fs::path target = folder->parent_path() / destination.filename();
  auto published = PrivateFile::adopt(destination).publish(free_download_name(target.native()));
  remove_engine_folder(*folder);
  if (!published) return std::unexpected(published.error());
  return fs::path(*published);
}

void discard_engine_download(const fs::path& destination) {
  if (auto folder = engine_folder_of(destination)) remove_engine_folder(*folder);
}

// ---- the download road ----------------------------------------------------------------------

shell::Result<fs::path> run_download(const DownloadFileParams& params,
                                     const DownloadEnvironment& environment) {
  const auto& toast = environment.toast;
  toast(DownloadMessageKind::Start);

  auto folder = environment.download_dir();
  if (!folder) {
    toast(DownloadMessageKind::CannotSave);
    return std::unexpected(folder.error());
  }
  const fs::path target = *folder / app_lib::util::sanitize_download_filename(params.filename);
  if (!shell::is_valid_utf8(target.native())) return shell::fail("Invalid output path");

  auto url = shell::parse_url(params.url);
  if (!url) return shell::fail("Invalid URL: " + url.error().message);

  const std::optional<std::string> page_url =
      trusted_page_url(params.page_url, environment.current_url());

  auto client = download_client();
  if (!client) {
    toast(DownloadMessageKind::Failure);
    return std::unexpected(client.error());
  }

  auto exchange = fetch(**client, std::move(*url), page_url, params, environment);
  if (!exchange) {
    toast(DownloadMessageKind::Failure);
    return std::unexpected(exchange.error());
  }
  const long status = (*exchange)->status();
  if (status < 200 || status > 299) {
    toast(DownloadMessageKind::Failure);
    return shell::fail("Download failed with HTTP status " + status_text(status));
  }

  auto file = PrivateFile::create(*folder);
  if (!file) {
    toast(DownloadMessageKind::CannotSave);
    return std::unexpected(file.error());
  }

  std::string failure;
  bool writing_side = false;
  for (;;) {
    auto chunk = (*exchange)->next_chunk();
    if (!chunk) {
      failure = "Failed to get chunk: " + chunk.error().message;
      break;
    }
    if (!*chunk) break;
    int error = 0;
    if (!write_all(file->fd(), **chunk, error)) {
      failure = "Failed to write chunk: " + std::string(std::strerror(error));
      writing_side = true;
      break;
    }
  }
  exchange->reset();
  // Errors the system reports late (a full disk, a network file system) come before the name.
  if (failure.empty() && ::fdatasync(file->fd()) != 0 && errno != EINVAL) {
    failure = "Failed to finish writing file: " + std::string(std::strerror(errno));
    writing_side = true;
  }
  if (!failure.empty()) {
    if (writing_side) toast(DownloadMessageKind::CannotSave);
    return shell::fail(failure);
  }

  auto saved = file->publish(target.native());
  if (!saved) {
    toast(DownloadMessageKind::CannotSave);
    return std::unexpected(saved.error());
  }
  toast(DownloadMessageKind::Success);
  return fs::path(*saved);
}

shell::Result<void> download_file(const shell::Window& window, const shell::AppHandle& app,
                                  const DownloadFileParams& params) {
  DownloadEnvironment environment{
      .download_dir = [&app] { return app_lib::util::get_download_dir(app); },
      .current_url = [&window]() -> std::optional<std::string> {
        auto url = window.url();
        if (!url || url->empty()) return std::nullopt;
        return *url;
      },
      .cookie_header =
          [&window](const std::string& url) { return cookie_header_for_url(window, url); },
      .toast =
          [&window, &params](DownloadMessageKind kind) {
            app_lib::util::show_toast(
                window, app_lib::util::get_download_message_with_lang(kind, params.language));
          },
  };
  auto saved = run_download(params, environment);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

void download_file_task(const shell::InvokeRequest& request, const shell::Responder& responder) {
  auto params = decode_download_params(request.args);
  if (!params) {
    responder.reject(params.error().message);
    return;
  }
  if (auto done = download_file(request.window(), request.app(), *params); !done) {
    responder.reject(done.error().message);
    return;
  }
  responder.resolve(nullptr);
}

}  // namespace app::invoke
