#pragma once
// A small HTTP/1.1 server for tests: listens on 127.0.0.1 on a free port, serves on threads of
// its own, answers programmed routes and static fixture files, and records every request.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::string path;    // without the query
  std::string query;   // without "?"; empty when none
  HeaderList headers;  // in the order received
  std::string body;

  // The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase of the status
  HeaderList headers;  // Content-Length / Transfer-Encoding are added unless given here
  std::string body;
  // A body of this many bytes made while sending (a repeating pattern), for bodies too large to
  // hold; used in place of `body` when not zero.
  std::uint64_t generated_size = 0;
  bool chunked = false;                      // Transfer-Encoding: chunked
  std::size_t piece_size = 0;                // send the body in pieces of this size; 0: at once
  std::chrono::milliseconds piece_delay{0};  // wait before each piece after the first
  // Close the connection after this many body bytes: a chunked body between two chunks when a
  // chunk ends there, else inside the chunk (before the end of its data).
  std::optional<std::uint64_t> cut_after;
  bool close_delimited = false;  // no length: the end of the body closes the connection
  // Called once the first piece is sent; the rest of the body follows when it returns, so that a
  // test can act while a download is surely in the middle of its body.
  std::function<void()> after_first_piece;

  static HttpResponse text(int status, std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
  static HttpResponse redirect(int status, std::string location);
  // The bytes of a generated body: a repeating pattern of printable characters.
  static std::string pattern(std::uint64_t offset, std::size_t size);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  HttpServer();
  // Listens on this fixed port (for builds whose start URL is compiled in); throws a
  // std::runtime_error naming the port when it is taken.
  explicit HttpServer(std::uint16_t port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;                    // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // origin + path

  // Routes match the request path exactly; prefix routes and static folders match its start
  // (the longest one wins). Anything else answers 404.
  void route(std::string path, HttpResponse response);
  void route(std::string path, HttpHandler handler);
  void route_prefix(std::string prefix, HttpHandler handler);
  // Serves the files below `root` under the path prefix `prefix` ("/" for the whole site), with a
  // content type after the extension and index.html for folders; ".." never leaves the root.
  void serve_directory(std::string prefix, std::filesystem::path root);

  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> requests_for(std::string_view path) const;
  void clear_requests();
  // Waits until at least `count` requests are recorded; false on timeout.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  void accept_loop();
  void serve_connection(int fd);
  HttpHandler find_handler(const std::string& path) const;
  bool send_response(int fd, const HttpRequest& request, const HttpResponse& response);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  bool stopping_ = false;
  std::map<std::string, HttpHandler, std::less<>> exact_;
  std::map<std::string, HttpHandler, std::less<>> prefixes_;
  std::vector<HttpRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace test
