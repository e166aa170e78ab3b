/*
 * A loopback HTTP/1.1 server for tests, with one thread per connection. The constructor binds the
 * socket and starts `accept_loop`, which hands each accepted socket to a worker running
 * `serve_connection`. That worker reads requests one after another on the same connection, records
 * each under `mutex_`, wakes `recorded_`, picks a handler (an exact path first, else the longest
 * prefix) and writes the answer with `send_response`. Routes, recorded requests, open sockets and
 * workers are all shared under `mutex_`. The destructor stops the acceptor and then joins every
 * worker.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test {

namespace fs = std::filesystem;

namespace {

// The sizes are compared first, so `std::equal` never reads past the end of `b`; the cast to
// unsigned char keeps bytes above 127 valid input for `tolower`.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A trailing '\r' is stripped too, because header lines split with getline on '\n' still end in
// the '\r' of CRLF.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Used only when a response leaves `reason` empty; any status not listed here gets "Unknown".
const char* standard_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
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
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// The extension is lowercased before lookup, so "A.PNG" gets image/png; a file with no extension,
// or one not in the table, gets application/octet-stream.
std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".epub", "application/epub+zip"},
      {".xml", "application/xml"},
      {".quillmere", "application/json"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// "%2F" becomes '/'; a '%' not followed by two characters that parse as hex, such as "%zz" or a
// "%4" at the end, is copied as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int value = 0;
      auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (error == std::errc() && end == text.data() + i + 3) {
        out += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// send may write only part of the data, so this loops until everything is sent. MSG_NOSIGNAL makes
// a peer that has closed return an error instead of raising SIGPIPE in the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

// ---- requests and responses -----------------------------------------------------------------

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  // The first match in received order wins.
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

// Counts repeats, for example a header the client sent twice.
std::size_t HttpRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

HttpResponse HttpResponse::text(int status, std::string body, std::string content_type) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

// There is no body, so `send_response` adds "Content-Length: 0".
HttpResponse HttpResponse::redirect(int status, std::string location) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

// The byte at body offset k is always kCycle[k % 37], so pieces made separately join into one
// body. For example, offset 40 with size 3 starts at 40 % 37 = 3 and gives "345".
std::string HttpResponse::pattern(std::uint64_t offset, std::size_t size) {
  static constexpr std::string_view kCycle = "0123456789abcdefghijklmnopqrstuvwxyz\n";
  // Many whole cycles, so that a block of the body is one copy out of it.
  static const std::string kCycles = [] {
    std::string cycles;
    for (int i = 0; i < 2048; ++i) cycles += kCycle;
    return cycles;
  }();
  std::string out;
  out.reserve(size);
  std::size_t start = static_cast<std::size_t>(offset % kCycle.size());
  while (out.size() < size) {
    // Copies up to the end of kCycles. Because kCycles holds whole cycles, the next start wraps to
    // 0.
    const std::size_t n = std::min(size - out.size(), kCycles.size() - start);
    out.append(kCycles, start, n);
    start = (start + n) % kCycle.size();
  }
  return out;
}

// ---- the server -----------------------------------------------------------------------------

HttpServer::HttpServer() : HttpServer(0) {}

HttpServer::HttpServer(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
  // Lets a fixed port be bound again while connections from an earlier test are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Only loopback is listened on; port 0 lets the kernel choose.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    const int error = errno;
    ::close(listen_fd_);
    if (port != 0)
      throw std::runtime_error("test server: port " + std::to_string(port) +
                               " on 127.0.0.1 is taken (" + std::strerror(error) +
                               "); another test or program is using it");
    throw std::runtime_error(std::string("test server: bind/listen failed: ") +
                             std::strerror(error));
  }
  // Reads back the port the kernel chose when `port` was 0.
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The destructor writes to this pipe to wake the acceptor's poll.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutdown makes a worker blocked in recv get 0 and leave its loop, so the joins below finish.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  const char byte = 0;
  (void)!::write(wake_pipe_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Workers are taken out under the lock but joined without it, because each worker locks
    // `mutex_` as it ends; the acceptor has already returned, so no new worker can be added.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string HttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string HttpServer::url(std::string_view path) const { return origin() + std::string(path); }

void HttpServer::route(std::string path, HttpResponse response) {
  // Each request gets its own copy of the same stored response.
  route(std::move(path), [response = std::move(response)](const HttpRequest&) { return response; });
}

void HttpServer::route(std::string path, HttpHandler handler) {
  std::lock_guard lock(mutex_);
  // Routing the same path again replaces the earlier handler.
  exact_[std::move(path)] = std::move(handler);
}

void HttpServer::route_prefix(std::string prefix, HttpHandler handler) {
  std::lock_guard lock(mutex_);
  prefixes_[std::move(prefix)] = std::move(handler);
}

void HttpServer::serve_directory(std::string prefix, fs::path root) {
  route_prefix(prefix, [prefix, root = std::move(root)](const HttpRequest& request) {
    // Decoding happens before splitting, so an encoded "%2E%2E" still turns into ".." and is
    // refused below.
    std::string relative = percent_decode(std::string_view(request.path).substr(prefix.size()));
    fs::path file = root;
    std::stringstream parts(relative);
    for (std::string part; std::getline(parts, part, '/');) {
      if (part == "..") return HttpResponse::text(404, "Not Found");
      // Empty segments (a leading or doubled '/') and "." add nothing to the file path.
      if (!part.empty() && part != ".") file /= part;
    }
    std::error_code error;
    // The error is ignored: a path that does not exist is not a folder, the open below fails, and
    // the answer is 404.
    if (fs::is_directory(file, error)) file /= "index.html";
    std::ifstream in(file, std::ios::binary);
    if (!in) return HttpResponse::text(404, "Not Found");
    std::ostringstream content;
    content << in.rdbuf();
    return HttpResponse::text(200, content.str(), content_type_for(file));
  });
}

// A copy is returned under the lock, so the caller can read it while workers keep recording.
std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<HttpRequest> HttpServer::requests_for(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<HttpRequest> out;
  for (const auto& request : requests_)
    if (request.path == path) out.push_back(request);
  return out;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// The count covers only requests recorded since the last `clear_requests`.
bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// A copy of the handler is returned, so it runs outside the lock and may itself call `route` or
// `requests`. With prefixes "/" and "/files/", the path "/files/a" takes "/files/" (length 7 beats
// 1); an empty handler means 404.
HttpHandler HttpServer::find_handler(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (auto it = exact_.find(path); it != exact_.end()) return it->second;
  const HttpHandler* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [prefix, handler] : prefixes_)
    if (path.starts_with(prefix) && (!best || prefix.size() > best_length)) {
      best = &handler;
      best_length = prefix.size();
    }
  return best ? *best : HttpHandler{};
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked before accepting, so once stopping, a pending connection is not
    // taken.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // `stopping_` is read under the lock the destructor sets it under. A socket accepted after the
    // destructor's shutdown pass would never be shut down, and its worker would then block in recv
    // with no end.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void HttpServer::serve_connection(int fd) {
  std::string buffer;
  char block[16384];
  bool keep_open = true;
  while (keep_open) {
    // The head: everything up to the first empty line.
    std::size_t head_end;
    // Reads until the blank line that ends the head; a head above 1 MiB, or a closed peer, ends
    // the connection.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(fd, block, sizeof block, 0);
      if (got <= 0) {
        keep_open = false;
        break;
      }
      buffer.append(block, static_cast<std::size_t>(got));
      if (buffer.size() > (1u << 20)) {
        keep_open = false;
        break;
      }
    }
    if (!keep_open) break;

    HttpRequest request;
    std::istringstream head(buffer.substr(0, head_end));
    // Removes the head and its CRLFCRLF; any bytes after it (the body or a pipelined request) stay
    // in `buffer`.
    buffer.erase(0, head_end + 4);
    std::string line, version;
    std::getline(head, line);
    std::istringstream request_line(line);
    request_line >> request.method >> request.target >> version;
    const std::size_t mark = request.target.find('?');
    request.path = request.target.substr(0, mark);
    if (mark != std::string::npos) request.query = request.target.substr(mark + 1);
    while (std::getline(head, line)) {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.headers.emplace_back(std::string(trim(std::string_view(line).substr(0, colon))),
                                   std::string(trim(std::string_view(line).substr(colon + 1))));
    }
    // A missing or unparsable Content-Length means an empty body.
    std::size_t length = 0;
    if (auto value = request.header("Content-Length"))
      std::from_chars(value->data(), value->data() + value->size(), length);
    // If the peer closes early, the shorter body is kept as it came.
    while (buffer.size() < length) {
      const ssize_t got = ::recv(fd, block, sizeof block, 0);
      if (got <= 0) break;
      buffer.append(block, static_cast<std::size_t>(got));
    }
    request.body = buffer.substr(0, std::min(length, buffer.size()));
    buffer.erase(0, request.body.size());

    {
      // The request is recorded before its handler runs, so `wait_for_requests` sees it even while
      // a handler holds its answer back.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    recorded_.notify_all();

    HttpHandler handler = find_handler(request.path);
    HttpResponse response = handler ? handler(request) : HttpResponse::text(404, "Not Found");
    const auto connection = request.header("Connection");
    // HTTP/1.0 or "Connection: close" ends the connection after this response.
    const bool client_closes =
        version == "HTTP/1.0" || (connection && iequals(*connection, "close"));
    keep_open = send_response(fd, request, response) && !client_closes;
  }
  std::lock_guard lock(mutex_);
  // The descriptor leaves `open_fds_` under the lock before it is closed, so the destructor never
  // shuts down a number the system has already reused.
  std::erase(open_fds_, fd);
  ::close(fd);
}

// Answers false when the connection must be closed after this response.
bool HttpServer::send_response(int fd, const HttpRequest& request, const HttpResponse& response) {
  const bool generated = response.generated_size > 0;
  const std::uint64_t size = generated ? response.generated_size : response.body.size();
  // HEAD, 204, 304 and 1xx responses send only a head.
  const bool head_only = request.method == "HEAD" || response.status == 204 ||
                         response.status == 304 ||
                         (response.status >= 100 && response.status < 200);

  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " +
      (response.reason.empty() ? standard_reason(response.status) : response.reason) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : response.headers) {
    head += name + ": " + value + "\r\n";
    has_length =
        has_length || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding");
  }
  // No length header is added when the caller gave one, when the body is close-delimited, or for a
  // bodiless status that is not HEAD. A HEAD answer still announces the length a GET would get.
  if (!has_length && !response.close_delimited && !(head_only && request.method != "HEAD")) {
    if (response.chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else
      head += "Content-Length: " + std::to_string(size) + "\r\n";
  }
  if (response.close_delimited || response.cut_after) head += "Connection: close\r\n";
  head += "\r\n";
  if (!send_all(fd, head)) return false;
  // After a head-only answer the connection stays open unless the body was close-delimited.
  if (head_only) return !response.close_delimited;

  // The cut never goes past the body: with size 100 and cut_after 150, limit is 100, yet the
  // connection is still shut down below.
  const std::uint64_t limit = response.cut_after ? std::min(*response.cut_after, size) : size;
  const std::size_t piece = response.piece_size ? response.piece_size : std::size_t{64 * 1024};
  std::string data;
  for (std::uint64_t offset = 0; offset < limit;) {
    // The delay comes between pieces, never before the first one.
    if (offset > 0 && response.piece_delay.count() > 0)
      std::this_thread::sleep_for(response.piece_delay);
    // A chunk is announced whole: a cut that falls inside it ends the connection mid-chunk.
    const std::size_t whole =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - offset));
    // With pieces of 64 KiB, a size of 100 KiB and cut_after at 80 KiB, the second chunk announces
    // whole = 36864 bytes but sends n = 16384 bytes and no closing CRLF.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(whole, limit - offset));
    if (generated) {
      data = HttpResponse::pattern(offset, n);
    } else {
      data.assign(response.body, static_cast<std::size_t>(offset), n);
    }
    if (response.chunked) {
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", whole);
      data = size_line + data + (n == whole ? "\r\n" : "");
    }
    if (!send_all(fd, data)) return false;
    // The callback blocks the send, so the rest of the body waits until it returns.
    if (offset == 0 && response.after_first_piece) response.after_first_piece();
    offset += n;
  }
  // Shutting down the socket after the cut makes the client see the body end early.
  if (response.cut_after) {
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  if (response.chunked && !send_all(fd, "0\r\n\r\n")) return false;
  // A close-delimited body ends only when the connection closes, so false is returned.
  return !response.close_delimited;
}

}  // namespace test
