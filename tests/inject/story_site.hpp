/*
 * Serves test stories as chapter pages from a local HTTP server, reached over TLS through a socat
 * process on loopback port 443. The constructor routes every /s/ path to page(), starts socat
 * forwarding to the server's port, and polls until port 443 accepts connections. Tests register
 * stories with add() and build addresses with url(). page() renders the profile header, a chapter
 * selector and the chapter body. chapter_requests() counts the requests the server recorded.
 */
#pragma once
// The story site of the site-script tests: chapter pages shaped like the real site's at
// /s/<id>/<n>/ on a local server, behind a TLS front (socat) on port 443 of the host name that
// tests/inject/story-site-session.sh names and makes this machine trust.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "support/process.hpp"

namespace story_test {

inline std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Empty when the variable is unset, and the constructor then throws, so every test must run under
// the session script.
inline const std::string kHost = env_or_empty("YARL_TEST_STORY_HOST");
inline const std::string kStoryOrigin = "https://www." + kHost;
inline const std::string kName = "FableForge";  // the test builds' story-site name and prefix
inline const std::string kPrefix = "fableforge";

// Single quotes pass through unchanged, so the result belongs in element text or double-quoted
// attributes.
inline std::string escape_html(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

inline test::HttpResponse html(std::string body) {
  return test::HttpResponse::text(200, "<!doctype html><meta charset=utf-8>" + std::move(body),
                                  "text/html; charset=utf-8");
}

struct Chapter {
  std::string heading;
  std::string body;  // the page's markup inside #storytext
};
struct Story {
  std::string title;
  std::string author;
  std::vector<Chapter> chapters;
  std::string reported_count = "";  // the profile's "Chapters:" figure; empty: the real count
};

// The story site: chapter pages shaped like the real site's, at /s/<id>/<n>/.
class StorySite {
 public:
  StorySite() {
    server_.route_prefix("/s/", [this](const test::HttpRequest& request) { return page(request); });
    const std::string cert = env_or_empty("YARL_TEST_TLS_CERT");
    const std::string key = env_or_empty("YARL_TEST_TLS_KEY");
    if (cert.empty() || kHost.empty())
      throw std::runtime_error("run under tests/inject/story-site-session.sh");
    test::ProcessOptions options;
    // With fork, socat takes each TLS connection in its own process and passes it to the plain
    // server. verify=0 asks no certificate of clients.
    options.args = {"OPENSSL-LISTEN:443,reuseaddr,fork,verify=0,cert=" + cert + ",key=" + key,
                    "TCP:127.0.0.1:" + std::to_string(server_.port())};
    tls_ = std::make_unique<test::Child>("/usr/bin/socat", options);
    // Polls up to 200 times at 25 ms each, about five seconds, because socat binds the port some
    // time after it starts.
    for (int i = 0; i < 200 && !listening(); ++i) ::usleep(25000);
    if (!listening()) throw std::runtime_error("the TLS front of the story site did not start");
  }
  ~StorySite() {
    if (tls_) tls_->stop(SIGTERM);
  }

  // A second add under the same id replaces the earlier story.
  void add(const std::string& id, Story story) {
    std::lock_guard lock(mutex_);
    stories_[id] = std::move(story);
  }
  std::string url(const std::string& id, int chapter) const {
    return kStoryOrigin + "/s/" + id + "/" + std::to_string(chapter) + "/";
  }
  test::HttpServer& server() { return server_; }
  // The trailing slash keeps ids apart: id "1" counts "/s/1/2/" but not "/s/12/1/". A bare "/s/1"
  // is not counted either.
  std::size_t chapter_requests(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& request : server_.requests())
      if (request.path.starts_with("/s/" + id + "/")) ++n;
    return n;
  }

 private:
  // Opens a fresh socket for each probe. The result is true as soon as anything accepts on
  // loopback port 443.
  static bool listening() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(443);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  test::HttpResponse page(const test::HttpRequest& request) {
    // "/s/42/3/title" gives id 42 and chapter 3, while "/s/42" or "/s/42/" gives id 42 with no
    // chapter, so chapter 1 is shown.
    static const std::regex path(R"(^/s/(\d+)(?:/(\d+))?(?:/.*)?$)");
    std::smatch m;
    std::lock_guard lock(mutex_);
    if (!std::regex_match(request.path, m, path) || !stories_.contains(m[1]))
      return test::HttpResponse::text(404, "no such story");
    const Story& story = stories_.at(m[1]);
    const int n = m[2].matched ? std::stoi(m[2]) : 1;
    // Chapter 0, or a number past the last chapter, gets a 404.
    if (n < 1 || n > static_cast<int>(story.chapters.size()))
      return test::HttpResponse::text(404, "no such chapter");
    std::string options;
    for (std::size_t i = 0; i < story.chapters.size(); ++i) {
      // Options are numbered from 1, and only the shown chapter carries "selected".
      options += "<option value=" + std::to_string(i + 1) +
                 (static_cast<int>(i) + 1 == n ? " selected" : "") + ">" +
                 escape_html(story.chapters[i].heading) + "</option>";
    }
    return html("<title>" + escape_html(story.title) + "</title><div id=profile_top>" +
                "<b class=xcontrast_txt>" + escape_html(story.title) +
                "</b> By: " + "<a href='/u/7/writer'>" + escape_html(story.author) + "</a>" +
                "<span>Rated: T - English - Chapters: " +
                (story.reported_count.empty() ? std::to_string(story.chapters.size())
                                              : story.reported_count) +
                " - Words: 1,204</span></div><select id=chap_select>" + options +
                "</select><div id=storytext>" + story.chapters[n - 1].body + "</div>");
  }

  test::HttpServer server_;
  std::unique_ptr<test::Child> tls_;
  // Guards stories_, which both add and page touch.
  mutable std::mutex mutex_;
  // The transparent comparator lets contains take the regex match without first building a string.
  std::map<std::string, Story, std::less<>> stories_;
};

}  // namespace story_test
