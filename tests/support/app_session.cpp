#include "support/app_session.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace test {

namespace fs = std::filesystem;

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return opened_.wait_for(lock, limit, [this] { return open_; });
}

AppRun::AppRun(const fs::path& program, const TempHome& home)
    : started_(Clock::now()), child_(program, {.env = home.env()}) {}

std::optional<std::vector<xwin::WindowId>> AppRun::wait_for_visible(
    std::size_t count, std::chrono::milliseconds timeout) const {
  std::vector<xwin::WindowId> seen;
  if (!xwin::wait_until(
          [&] {
            seen = visible_windows();
            return seen.size() == count;
          },
          timeout))
    return std::nullopt;
  return seen;
}

TestSite::TestSite(std::uint16_t port, std::string root_page) : server_(port) {
  server_.route("/", [this, page = std::move(root_page)](const HttpRequest&) {
    Clock::rep none = 0;
    root_requested_.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    if (hold_.load()) gate_.wait(std::chrono::seconds(30));
    return HttpResponse::text(200, page, "text/html; charset=utf-8");
  });
  server_.route_prefix("/loaded", [](const HttpRequest&) { return HttpResponse::text(204, ""); });
}

// A held answer must not keep the server's threads from ending.
TestSite::~TestSite() { gate_.open(); }

std::optional<Clock::time_point> TestSite::root_requested() const {
  const Clock::rep at = root_requested_.load();
  if (at == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(at));
}

bool TestSite::loaded(std::string_view path) const {
  return !server_.requests_for("/loaded" + std::string(path)).empty();
}

bool TestSite::wait_loaded(std::string_view path, std::chrono::milliseconds timeout) const {
  return xwin::wait_until([&] { return loaded(path); }, timeout);
}

std::optional<Clock::time_point> wait_for_first_window_build(const TempHome& home,
                                                             std::chrono::milliseconds timeout) {
  const fs::path product_dir = home.path() / "data" / "Quillmere";
  std::error_code ec;
  if (!xwin::wait_until([&] { return fs::exists(product_dir, ec); }, timeout,
                        std::chrono::milliseconds(5)))
    return std::nullopt;
  return Clock::now();
}

fs::path app_data_dir(const TempHome& home) {
  return home.path() / "data" / "studio.brenwix.yarl.quillmere";
}

fs::path last_url_file(const TempHome& home) { return app_data_dir(home) / "last-url.txt"; }

std::optional<std::string> file_content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string fixture_page(std::string_view heading, std::string_view body_script) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillmere test page</title>"
      "</head><body style=\"margin:0;background:rgb(";
  page += kPageColour;
  page += ");color:#fff;font:bold 56px sans-serif\"><h1 style=\"margin:48px\">";
  page += heading;
  page +=
      "</h1><script>addEventListener('load', () => { fetch('/loaded' + location.pathname)"
      ".catch(() => {}); });";
  page += body_script;
  page += "</script></body></html>";
  return page;
}

}  // namespace test
