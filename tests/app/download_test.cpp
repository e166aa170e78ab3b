// The download command without a window: arguments, request headers, cookies, and whole
// downloads against a local server into a temporary folder.
#include "app/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "shell/url.hpp"
#include "shell/url_cases.hpp"
#include "support/fat_folder.hpp"
#include "support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using app::invoke::DownloadEnvironment;
using app::invoke::DownloadFileParams;
using app::invoke::StoredCookie;
using app_lib::util::DownloadMessageKind;
using Kind = DownloadMessageKind;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "yarl-download-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Regular files and links in a folder, by name, with their contents.
std::map<std::string, std::string> folder_files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    files[entry.path().filename().string()] =
        entry.is_symlink() ? "<link>" : read_file(entry.path());
  return files;
}

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

std::string toast_names(const std::vector<Kind>& toasts) {
  static const char* names[] = {"Start", "Success", "Failure", "CannotSave"};
  std::string out;
  for (Kind kind : toasts)
    out += std::string(out.empty() ? "" : ",") + names[static_cast<int>(kind)];
  return out;
}

// A download's surroundings: a folder, the toasts it showed, a page address and a cookie jar
// that answers "at=<address>" so a test can see which address each request's cookies were for.
struct Surroundings {
  fs::path folder;
  std::optional<std::string> current_url;
  std::function<std::optional<std::string>(const std::string&)> cookies =
      [](const std::string& url) -> std::optional<std::string> { return "at=" + url; };
  std::function<shell::Result<fs::path>()> download_dir;

  std::mutex mutex;
  std::vector<Kind> toasts;

  DownloadEnvironment environment() {
    DownloadEnvironment env;
    env.download_dir =
        download_dir ? download_dir : [this]() -> shell::Result<fs::path> { return folder; };
    env.current_url = [this] { return current_url; };
    env.cookie_header = cookies;
    env.toast = [this](Kind kind) {
      std::lock_guard lock(mutex);
      toasts.push_back(kind);
    };
    return env;
  }
};

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// ---- arguments ------------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::string args;
  std::optional<DownloadFileParams> expected;  // none: an argument error
  std::string error;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ReadsParams) {
  const DecodeCase& c = GetParam();
  auto params = app::invoke::decode_download_params(nlohmann::json::parse(c.args));
  if (!c.expected) {
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error().message, c.error);
    return;
  }
  ASSERT_TRUE(params) << params.error().message;
  EXPECT_EQ(params->url, c.expected->url);
  EXPECT_EQ(params->filename, c.expected->filename);
  EXPECT_EQ(params->language, c.expected->language);
  EXPECT_EQ(params->user_agent, c.expected->user_agent);
  EXPECT_EQ(params->page_url, c.expected->page_url);
}

const std::string kArgsError = "invalid args `params` for command `download_file`: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(
        DecodeCase{"Required", R"({"params":{"url":"https://a/f","filename":"f.txt"}})",
                   DownloadFileParams{"https://a/f", "f.txt"}},
        DecodeCase{"AllWithExtraKey",
                   R"({"params":{"url":"u","filename":"f","language":"zh","user_agent":"UA",
                       "page_url":"https://a/p","extra":1}})",
                   DownloadFileParams{"u", "f", "zh", "UA", "https://a/p"}},
        DecodeCase{"NullOptionals",
                   R"({"params":{"url":"u","filename":"f","language":null,"user_agent":null,
                       "page_url":null}})",
                   DownloadFileParams{"u", "f"}},
        DecodeCase{"LastOfTwice", R"({"params":{"url":"a","filename":"f","url":"b"}})",
                   DownloadFileParams{"b", "f"}},
        DecodeCase{"ArrayOfFive", R"({"params":["u","f",null,"UA",null]})",
                   DownloadFileParams{"u", "f", std::nullopt, "UA"}},
        DecodeCase{"NoParams", R"({})", std::nullopt, kArgsError + "missing required key params"},
        DecodeCase{"NullParams", R"({"params":null})", std::nullopt,
                   kArgsError + "missing required key params"},
        DecodeCase{"MissingUrl", R"({"params":{"filename":"f"}})", std::nullopt,
                   kArgsError + "missing field `url`"},
        DecodeCase{"MissingFilenameAndUrl", R"({"params":{}})", std::nullopt,
                   kArgsError + "missing field `url`"},
        DecodeCase{"NumberUrl", R"({"params":{"url":5,"filename":"f"}})", std::nullopt,
                   kArgsError + "invalid type: number, expected a string at `url`"},
        DecodeCase{"BadLanguage", R"({"params":{"url":"u","filename":"f","language":["zh"]}})",
                   std::nullopt,
                   kArgsError + "invalid type: array, expected a string at `language`"},
        DecodeCase{
            "ArrayOfFour", R"({"params":["u","f",null,null]})", std::nullopt,
            kArgsError + "invalid length 4, expected struct DownloadFileParams with 5 elements"},
        DecodeCase{
            "ArrayOfSix", R"({"params":["u","f",null,null,null,null]})", std::nullopt,
            kArgsError + "invalid length 6, expected struct DownloadFileParams with 5 elements"},
        DecodeCase{"TextParams", R"({"params":"u"})", std::nullopt,
                   kArgsError + "invalid type: string, expected struct DownloadFileParams"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the client -----------------------------------------------------------------------------

TEST(DownloadClient, BuiltOnceForAllCallers) {
  std::vector<const app::invoke::DownloadClient*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen)
    threads.emplace_back([&slot] {
      auto client = app::invoke::download_client();
      slot = client ? *client : nullptr;
    });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto* client : seen) EXPECT_EQ(client, seen[0]);
}

// The text of an address that goes on the wire names, for the HTTP client, the host, port, path
// and query the app's parser read (the ones the cookie query was asked about), or the client
// refuses it: it never reaches another host. Every web address of the case table, and addresses
// made of random pieces of authorities, read alone and against web bases.
TEST(DownloadClient, ReadsEachAddressAsTheParserDoes) {
  struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  const auto part = [](CURLU* url, CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(url, which, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  int read_alike = 0;
  const auto check = [&](const shell::Url& url) {
    if (url.scheme != "http" && url.scheme != "https") return;
    const std::string address = url.serialize_without_fragment();
    SCOPED_TRACE(address);
    std::unique_ptr<CURLU, CurlUrlDeleter> client(curl_url());
    ASSERT_TRUE(client);
    // The reading the client makes of CURLOPT_URL with CURLOPT_PATH_AS_IS.
    if (curl_url_set(client.get(), CURLUPART_URL, address.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
      return;
    ++read_alike;
    EXPECT_EQ(part(client.get(), CURLUPART_HOST, 0), url.host);
    EXPECT_EQ(part(client.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT),
              std::to_string(url.port.value_or(url.scheme == "http" ? 80 : 443)));
    std::string path_and_query = part(client.get(), CURLUPART_PATH, 0);
    if (auto query = part(client.get(), CURLUPART_QUERY, 0); !query.empty())
      path_and_query += "?" + query;
    EXPECT_EQ(path_and_query,
              url.path + (url.query && !url.query->empty() ? "?" + *url.query : ""));
  };

  for (const auto& c : url_cases::kCases) {
    auto base = shell::parse_url(c.base.empty() ? "http://unused.example/" : c.base);
    auto url = c.base.empty() ? shell::parse_url(c.input) : shell::parse_url(c.input, *base);
    if (url) check(*url);
  }
  static const std::vector<std::string> pieces = {
      "a",  "b.example", "127.0.0.1", "0x7f",   "256",    "[::1]",  "[",       "]",      ":",
      "@",  "%40",       "%2f",       "%5c",    "\\",     "/",      "?",       "#",      ".",
      "..", "%2e",       "\u00fc",    "\u3002", "\uff0e", "\uff20", "\uff0f",  "\uff3c", "xn--",
      "-",  "_",         "*",         "!",      "$",      "&",      "'",       "(",      ")",
      "+",  ",",         ";",         "=",      "~",      "`",      "{",       "}",      "\"",
      "^",  "|",         " ",         "\t",     "80",     "65535",  "1.2.3.4", "u:p@"};
  static const std::vector<std::string> starts = {"http://", "https://", "http:", "https:\\\\",
                                                  "//",      "/",        "?",     ""};
  std::vector<shell::Url> bases;
  for (const char* text : {"http://a.example/b/c?q#f", "https://u:p@[::1]:8443/d/"})
    bases.push_back(*shell::parse_url(text));
  std::mt19937 random(3104);
  for (int i = 0; i < 5000; ++i) {
    std::string text = starts[random() % starts.size()];
    for (unsigned n = 1 + random() % 7; n > 0; --n) text += pieces[random() % pieces.size()];
    if (auto url = shell::parse_url(text)) check(*url);
    if (auto url = shell::parse_url(text, bases[random() % bases.size()])) check(*url);
  }
  // Most addresses are plain enough for the client to take.
  EXPECT_GT(read_alike, 2000);
}

// ---- trusted page URL and headers -----------------------------------------------------------

struct TrustCase {
  std::optional<std::string> page, current, expected;
};

TEST(TrustedPageUrl, OnlyTheCurrentPagesOrigin) {
  const std::vector<TrustCase> cases = {
      {std::nullopt, "https://a.example/", std::nullopt},
      {"https://a.example/p", std::nullopt, std::nullopt},
      {"not a url", "https://a.example/", std::nullopt},
      {"/relative", "https://a.example/", std::nullopt},
      {"https://a.example/p", "about:blank", std::nullopt},
      {"file:///p", "file:///p", std::nullopt},
      {"https://a.example/p", "http://a.example/p", std::nullopt},
      {"https://a.example:8443/p", "https://a.example/", std::nullopt},
      {"https://b.example/p", "https://a.example/", std::nullopt},
      {"https://a.example:443/p?q#f", "https://a.example/x", "https://a.example/p?q#f"},
      {"HTTPS://u:pw@A.Example/p#f", "https://a.example/", "https://u:pw@a.example/p#f"},
      {"http://127.0.0.1:8080/page", "http://127.0.0.1:8080/other", "http://127.0.0.1:8080/page"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::invoke::trusted_page_url(c.page, c.current), c.expected)
        << c.page.value_or("<none>") << " on " << c.current.value_or("<none>");
}

struct HeaderCase {
  std::optional<std::string> cookie, user_agent, page;
  std::string request;
  std::optional<std::string> want_cookie, want_agent, want_referer;
};

TEST(DownloadHeaders, CookieAgentAndReferer) {
  const std::vector<HeaderCase> cases = {
      {"a=1", "UA/1", std::nullopt, "https://a.example/f", "a=1", "UA/1", std::nullopt},
      {std::nullopt, "bad\nagent", std::nullopt, "https://a.example/f", std::nullopt, std::nullopt,
       std::nullopt},
      {std::nullopt, "tab\tagent", std::nullopt, "https://a.example/f", std::nullopt, "tab\tagent",
       std::nullopt},
      // Same origin: the whole page address without user, password and fragment.
      {std::nullopt, std::nullopt, "https://u:p@a.example/dir/page?q=1#frag",
       "https://a.example/file", std::nullopt, std::nullopt, "https://a.example/dir/page?q=1"},
      // Another origin: the page's origin only.
      {std::nullopt, std::nullopt, "https://a.example/dir/page?q=1", "https://b.example/f",
       std::nullopt, std::nullopt, "https://a.example/"},
      {std::nullopt, std::nullopt, "https://a.example:8443/x", "https://b.example/f", std::nullopt,
       std::nullopt, "https://a.example:8443/"},
      {std::nullopt, std::nullopt, "http://a.example/x", "https://b.example/f", std::nullopt,
       std::nullopt, "http://a.example/"},
      // From https to http: nothing.
      {std::nullopt, std::nullopt, "https://a.example/x", "http://b.example/f", std::nullopt,
       std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "https://a.example/x", "http://a.example/f", std::nullopt,
       std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "ftp://a.example/x", "https://a.example/f", std::nullopt,
       std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "https://a.example/x", "ftp://a.example/f", std::nullopt,
       std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "not a url", "https://a.example/f", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto headers = app::invoke::build_download_headers(c.cookie, c.user_agent, c.page, c.request);
    const std::string where = c.page.value_or("<no page>") + " -> " + c.request;
    EXPECT_EQ(headers.cookie, c.want_cookie) << where;
    EXPECT_EQ(headers.user_agent, c.want_agent) << where;
    EXPECT_EQ(headers.referer, c.want_referer) << where;
  }
}

// ---- cookies --------------------------------------------------------------------------------

constexpr std::int64_t kNow = 1'700'000'000;

StoredCookie cookie(std::string name, std::optional<std::string> domain,
                    std::optional<std::string> path = std::nullopt, bool secure = false,
                    std::optional<std::int64_t> expires = std::nullopt) {
  return StoredCookie{std::move(name), "v", std::move(domain), std::move(path), secure, expires};
}

std::string names(const std::vector<StoredCookie>& cookies) {
  std::string out;
  for (const auto& c : cookies) out += (out.empty() ? "" : ",") + c.name;
  return out;
}

struct IpCookieCase {
  const char* name;
  std::vector<StoredCookie> store;
  std::string url;
  std::string expected;  // names, in order
};

TEST(IpHostCookies, FilterAndOrder) {
  const std::vector<IpCookieCase> cases = {
      {"DomainWithOrWithoutDot",
       {cookie("plain", "127.0.0.1"), cookie("dot", ".127.0.0.1"), cookie("host", "example.com"),
        cookie("other", "127.0.0.2"), cookie("none", std::nullopt)},
       "http://127.0.0.1:8080/f",
       "plain,dot"},
      {"SecureOnlyOverHttps",
       {cookie("s", "127.0.0.1", "/", true), cookie("p", "127.0.0.1")},
       "http://127.0.0.1/f",
       "p"},
      {"SecureOverHttps", {cookie("s", "127.0.0.1", "/", true)}, "https://127.0.0.1/f", "s"},
      {"Expiry",
       {cookie("now", "127.0.0.1", "/", false, kNow),
        cookie("later", "127.0.0.1", "/", false, kNow + 1),
        cookie("zero", "127.0.0.1", "/", false, 0), cookie("past", "127.0.0.1", "/", false, 5),
        cookie("session", "127.0.0.1")},
       "http://127.0.0.1/f",
       "later,session"},
      {"PathApp", {cookie("app", "127.0.0.1", "/app")}, "http://127.0.0.1/app", "app"},
      {"PathAppBelow", {cookie("app", "127.0.0.1", "/app")}, "http://127.0.0.1/app/x", "app"},
      {"PathAppNotPrefixWord",
       {cookie("app", "127.0.0.1", "/app")},
       "http://127.0.0.1/application",
       ""},
      {"PathSlashBelow", {cookie("app", "127.0.0.1", "/app/")}, "http://127.0.0.1/app/x", "app"},
      {"PathSlashNotParent", {cookie("app", "127.0.0.1", "/app/")}, "http://127.0.0.1/app", ""},
      {"PathNotStartingWithSlash",
       {cookie("odd", "127.0.0.1", "app")},
       "http://127.0.0.1/x",
       "odd"},
      {"Ipv6",
       {cookie("bare", "::1"), cookie("brackets", "[::1]"), cookie("other", "::2"),
        cookie("v4", "127.0.0.1")},
       "http://[::1]:8080/f",
       "bare,brackets"},
      {"LongestPathFirst",
       {cookie("root", "127.0.0.1", "/"), cookie("a", "127.0.0.1", "/a"),
        cookie("none", "127.0.0.1"), cookie("ab", "127.0.0.1", "/a/b")},
       "http://127.0.0.1/a/b/c",
       "ab,a,root,none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(app::invoke::cookies_for_ip_request(c.store, c.url, kNow)), c.expected)
        << c.name;
}

TEST(CookieHeader, JoinedFromTheQuery) {
  using app::invoke::cookie_header_for_url;
  std::vector<std::string> asked;
  auto store = [&asked](std::vector<StoredCookie> cookies) {
    return [&asked, cookies](const std::string& url) -> shell::Result<std::vector<StoredCookie>> {
      asked.push_back(url);
      return cookies;
    };
  };
  // A host name: the engine's answer as it is, in its order.
  EXPECT_EQ(
      cookie_header_for_url(store({{"b", "2", "elsewhere"}, {"a", "1"}}), "https://a.example/f"),
      "b=2; a=1");
  EXPECT_EQ(asked.back(), "https://a.example/f");
  // An IP host: filtered and ordered here.
  EXPECT_EQ(cookie_header_for_url(store({cookie("x", "example.com"), cookie("y", "127.0.0.1")}),
                                  "http://127.0.0.1:9/f"),
            "y=v");
  EXPECT_EQ(cookie_header_for_url(store({}), "https://a.example/f"), std::nullopt);
  EXPECT_EQ(cookie_header_for_url(store({cookie("x", "example.com")}), "http://127.0.0.1/"),
            std::nullopt);
  EXPECT_EQ(cookie_header_for_url(store({{"a", "line\nbreak"}}), "https://a.example/f"),
            std::nullopt);
  EXPECT_EQ(cookie_header_for_url(
                [](const std::string&) -> shell::Result<std::vector<StoredCookie>> {
                  return shell::fail("store gone");
                },
                "https://a.example/f"),
            std::nullopt);
}

// ---- whole downloads ------------------------------------------------------------------------

struct RoadCase {
  const char* name;
  std::function<void(test::HttpServer&)> routes;
  std::string url;  // "{origin}" stands for the server's origin
  std::string filename;
  std::optional<std::string> error;  // exact, or a prefix when it ends in "*"
  std::vector<Kind> toasts;
  std::map<std::string, std::string> files;  // the folder afterwards
  std::function<void(const test::HttpServer&)> check = nullptr;
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class DownloadRoadTest : public ::testing::TestWithParam<RoadCase> {};

TEST_P(DownloadRoadTest, Outcome) {
  const RoadCase& c = GetParam();
  test::HttpServer server;
  if (c.routes) c.routes(server);
  TempDir root;
  Surroundings around;
  around.folder = root.path() / "dl";
  fs::create_directories(around.folder);

  DownloadFileParams params{replace_all(replace_all(c.url, "{origin}", server.origin()), "{port}",
                                        std::to_string(server.port())),
                            c.filename};
  auto saved = app::invoke::run_download(params, around.environment());

  if (c.error) {
    ASSERT_FALSE(saved) << "saved " << saved->string();
    if (c.error->ends_with("*"))
      EXPECT_TRUE(saved.error().message.starts_with(c.error->substr(0, c.error->size() - 1)))
          << saved.error().message;
    else
      EXPECT_EQ(saved.error().message, *c.error);
  } else {
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->parent_path(), around.folder);
  }
  EXPECT_EQ(toast_names(around.toasts), toast_names(c.toasts));
  EXPECT_EQ(folder_files(around.folder), c.files);
  // Nothing lands beside the folder.
  EXPECT_EQ(folder_files(root.path()).size(), 1u);
  if (c.check) c.check(server);
}

std::string big_body() { return test::HttpResponse::pattern(0, 300'000); }

test::HttpResponse body(std::string text) { return test::HttpResponse::text(200, std::move(text)); }

// /<prefix>/<n> redirects to /<prefix>/<n+1> up to `last`, which answers "done"; the redirect
// statuses take turns.
void redirect_chain(test::HttpServer& server, const std::string& prefix, int last) {
  server.route_prefix("/" + prefix + "/", [prefix, last](const test::HttpRequest& request) {
    const int n = std::stoi(request.path.substr(prefix.size() + 2));
    if (n >= last) return body("done");
    static const int statuses[] = {301, 302, 303, 307, 308};
    return test::HttpResponse::redirect(statuses[n % 5],
                                        "/" + prefix + "/" + std::to_string(n + 1));
  });
}

// /f answers a chunked body in chunks of 10,000 bytes and closes the connection after `cut`.
std::function<void(test::HttpServer&)> chunked_cut_at(std::uint64_t cut) {
  return [cut](test::HttpServer& s) {
    test::HttpResponse r = body(big_body());
    r.chunked = true;
    r.piece_size = 10'000;
    r.cut_after = cut;
    s.route("/f", r);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadRoadTest,
    ::testing::Values(
        RoadCase{"Ok", [](auto& s) { s.route("/f", body("hello")); }, "{origin}/f", "file.txt",
                 std::nullopt, {Kind::Start, Kind::Success}, {{"file.txt", "hello"}}},
        RoadCase{"EmptyBody", [](auto& s) { s.route("/f", body("")); }, "{origin}/f", "empty.bin",
                 std::nullopt, {Kind::Start, Kind::Success}, {{"empty.bin", ""}}},
        RoadCase{"LargeChunkedSlowBody",
                 [](auto& s) {
                   test::HttpResponse r = body(big_body());
                   r.chunked = true;
                   r.piece_size = 70'000;
                   r.piece_delay = std::chrono::milliseconds(20);
                   s.route("/f", r);
                 },
                 "{origin}/f", "big.txt", std::nullopt, {Kind::Start, Kind::Success},
                 {{"big.txt", big_body()}}},
        RoadCase{"BodyUntilClose",
                 [](auto& s) {
                   test::HttpResponse r = body("until the end");
                   r.close_delimited = true;
                   s.route("/f", r);
                 },
                 "{origin}/f", "f.txt", std::nullopt, {Kind::Start, Kind::Success},
                 {{"f.txt", "until the end"}}},
        RoadCase{"ContentDispositionIgnored",
                 [](auto& s) {
                   test::HttpResponse r = body("x");
                   r.headers.emplace_back("Content-Disposition", "attachment; filename=\"evil.sh\"");
                   s.route("/f", r);
                 },
                 "{origin}/f", "chosen.txt", std::nullopt, {Kind::Start, Kind::Success},
                 {{"chosen.txt", "x"}}},
        RoadCase{"NotFound", nullptr, "{origin}/missing", "f.txt",
                 "Download failed with HTTP status 404 Not Found", {Kind::Start, Kind::Failure}, {}},
        RoadCase{"ServerError",
                 [](auto& s) { s.route("/f", test::HttpResponse::text(500, "boom")); },
                 "{origin}/f", "f.txt", "Download failed with HTTP status 500 Internal Server Error",
                 {Kind::Start, Kind::Failure}, {}},
        RoadCase{"FoundWithoutLocation",
                 [](auto& s) {
                   test::HttpResponse r;
                   r.status = 302;
                   s.route("/f", r);
                 },
                 "{origin}/f", "f.txt", "Download failed with HTTP status 302 Found",
                 {Kind::Start, Kind::Failure}, {}},
        RoadCase{"MultipleChoicesNotFollowed",
                 [](auto& s) {
                   s.route("/f", test::HttpResponse::redirect(300, "/target"));
                   s.route("/target", body("no"));
                 },
                 "{origin}/f", "f.txt", "Download failed with HTTP status 300 Multiple Choices",
                 {Kind::Start, Kind::Failure}, {},
                 [](const auto& s) { EXPECT_TRUE(s.requests_for("/target").empty()); }},
        RoadCase{"NotModifiedNotFollowed",
                 [](auto& s) {
                   s.route("/f", test::HttpResponse::redirect(304, "/target"));
                   s.route("/target", body("no"));
                 },
                 "{origin}/f", "f.txt", "Download failed with HTTP status 304 Not Modified",
                 {Kind::Start, Kind::Failure}, {},
                 [](const auto& s) { EXPECT_TRUE(s.requests_for("/target").empty()); }},
        RoadCase{"TenRedirects", [](auto& s) { redirect_chain(s, "r", 10); }, "{origin}/r/0",
                 "f.txt", std::nullopt, {Kind::Start, Kind::Success}, {{"f.txt", "done"}},
                 [](const auto& s) {
                   auto requests = s.requests();
                   ASSERT_EQ(requests.size(), 11u);
                   // 303, 307 and 308 included, every hop is a GET without a body.
                   for (const auto& r : requests) {
                     EXPECT_EQ(r.method, "GET") << r.path;
                     EXPECT_TRUE(r.body.empty());
                   }
                 }},
        RoadCase{"ElevenRedirects", [](auto& s) { redirect_chain(s, "r", 11); }, "{origin}/r/0",
                 "f.txt", "Download exceeded 10 redirects", {Kind::Start, Kind::Failure}, {},
                 [](const auto& s) {
                   EXPECT_EQ(s.requests().size(), 11u);
                   EXPECT_TRUE(s.requests_for("/r/11").empty());
                 }},
        RoadCase{"RelativeLocation",
                 [](auto& s) {
                   s.route("/dir/a", test::HttpResponse::redirect(302, "../other/b?x=1"));
                   s.route("/other/b", body("moved"));
                 },
                 "{origin}/dir/a", "f.txt", std::nullopt, {Kind::Start, Kind::Success},
                 {{"f.txt", "moved"}},
                 [](const test::HttpServer& s) {
                   auto moved = s.requests_for("/other/b");
                   ASSERT_EQ(moved.size(), 1u);
                   EXPECT_EQ(moved[0].query, "x=1");
                   EXPECT_EQ(moved[0].header("Cookie"), "at=" + s.url("/other/b?x=1"));
                   EXPECT_EQ(s.requests_for("/dir/a")[0].header("Cookie"),
                             "at=" + s.url("/dir/a"));
                 }},
        RoadCase{"AbsolutePathAndQueryOnlyLocations",
                 [](auto& s) {
                   s.route("/a", test::HttpResponse::redirect(301, "/b/c"));
                   s.route_prefix("/b/", [](const test::HttpRequest& r) {
                     return r.query == "page=2" ? body("paged")
                                                : test::HttpResponse::redirect(307, "?page=2");
                   });
                 },
                 "{origin}/a", "f.txt", std::nullopt, {Kind::Start, Kind::Success},
                 {{"f.txt", "paged"}},
                 [](const auto& s) { EXPECT_EQ(s.requests().size(), 3u); }},
        // The Location is read as the engine reads it, and the one text of each address goes
        // both to the cookie query and on the wire (without its fragment).
        RoadCase{"LocationWithBackslashesAndDotSegments",
                 [](auto& s) {
                   s.route("/f", test::HttpResponse::redirect(
                                     302, "\\\\127.0.0.1:" + std::to_string(s.port()) +
                                              "\\b\\..\\c?x#frag"));
                   s.route("/c", body("c"));
                 },
                 "{origin}/f", "f.txt", std::nullopt, {Kind::Start, Kind::Success},
                 {{"f.txt", "c"}},
                 [](const test::HttpServer& s) {
                   auto hop = s.requests_for("/c");
                   ASSERT_EQ(hop.size(), 1u);
                   EXPECT_EQ(hop[0].target, "/c?x");
                   EXPECT_EQ(hop[0].header("Cookie"), "at=" + s.url("/c?x"));
                 }},
        RoadCase{"Ipv4NumberForm", [](auto& s) { s.route("/f", body("ip")); },
                 "http://0x7f.1:{port}/f#top", "f.txt", std::nullopt, {Kind::Start, Kind::Success},
                 {{"f.txt", "ip"}},
                 [](const test::HttpServer& s) {
                   EXPECT_EQ(s.requests_for("/f").at(0).header("Cookie"), "at=" + s.url("/f"));
                 }},
        RoadCase{"RedirectToFtp",
                 [](auto& s) { s.route("/f", test::HttpResponse::redirect(302, "ftp://127.0.0.1/x")); },
                 "{origin}/f", "f.txt", "Downloads require an HTTP(S) URL",
                 {Kind::Start, Kind::Failure}, {}},
        RoadCase{"RedirectNotAscii",
                 [](auto& s) { s.route("/f", test::HttpResponse::redirect(302, "/caf\xc3\xa9")); },
                 "{origin}/f", "f.txt", "Invalid download redirect: *",
                 {Kind::Start, Kind::Failure}, {}},
        RoadCase{"RedirectUnparsable",
                 [](auto& s) { s.route("/f", test::HttpResponse::redirect(302, "http://[::1/x")); },
                 "{origin}/f", "f.txt", "Invalid download redirect: *",
                 {Kind::Start, Kind::Failure}, {}},
        RoadCase{"FileUrl", nullptr, "file:///etc/hostname", "f.txt",
                 "Downloads require an HTTP(S) URL", {Kind::Start, Kind::Failure}, {}},
        RoadCase{"NotAUrl", nullptr, "just some words", "f.txt",
                 "Invalid URL: relative URL without a base", {Kind::Start}, {}},
        RoadCase{"Refused", nullptr, "http://127.0.0.1:" + std::to_string(closed_port()) + "/f",
                 "f.txt", "*", {Kind::Start, Kind::Failure}, {}},
        RoadCase{"Traversal", [](auto& s) { s.route("/f", body("inside")); }, "{origin}/f",
                 "../../x.txt", std::nullopt, {Kind::Start, Kind::Success}, {{"x.txt", "inside"}}},
        RoadCase{"BackslashTraversal", [](auto& s) { s.route("/f", body("inside")); },
                 "{origin}/f", "..\\..\\y.txt", std::nullopt, {Kind::Start, Kind::Success},
                 {{"y.txt", "inside"}}},
        RoadCase{"EmptyName", [](auto& s) { s.route("/f", body("x")); }, "{origin}/f", " / ",
                 std::nullopt, {Kind::Start, Kind::Success}, {{"download", "x"}}},
        RoadCase{"CutMidBody",
                 [](auto& s) {
                   test::HttpResponse r = body(big_body());
                   r.cut_after = 100'000;
                   s.route("/f", r);
                 },
                 "{origin}/f", "cut.txt", "Failed to get chunk: *", {Kind::Start}, {}},
        // Before the chunk of size 0 that ends the body: between two chunks, and inside one.
        RoadCase{"CutBetweenChunks", chunked_cut_at(50'000), "{origin}/f", "cut.txt",
                 "Failed to get chunk: *", {Kind::Start}, {}},
        RoadCase{"CutInsideAChunk", chunked_cut_at(55'000), "{origin}/f", "cut.txt",
                 "Failed to get chunk: *", {Kind::Start}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

class DownloadRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    around.folder = root.path() / "dl";
    fs::create_directories(around.folder);
  }
  shell::Result<fs::path> download(const std::string& path, const std::string& filename) {
    return app::invoke::run_download({server.url(path), filename}, around.environment());
  }

  test::HttpServer server;
  TempDir root;
  Surroundings around;
};

TEST_F(DownloadRoad, SameNameCountsUp) {
  server.route("/f", body("same"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(download("/f", "report.pdf"));
  EXPECT_EQ(folder_files(around.folder),
            (std::map<std::string, std::string>{
                {"report.pdf", "same"}, {"report-1.pdf", "same"}, {"report-2.pdf", "same"}}));
}

TEST_F(DownloadRoad, LinkInTheFolderIsNeverFollowed) {
  server.route("/f", body("payload"));
  const fs::path outside = root.path() / "outside.txt";
  fs::create_symlink(outside, around.folder / "link.txt");
  auto saved = download("/f", "link.txt");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->filename(), "link-1.txt");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(read_file(*saved), "payload");
}

TEST_F(DownloadRoad, NoFreeNameLeft) {
  server.route("/f", body("new"));
  std::ofstream(around.folder / "x-4294967295.bin") << "old";
  auto saved = download("/f", "x-4294967295.bin");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Failed to create file: no free download filename");
  EXPECT_EQ(toast_names(around.toasts), "Start,CannotSave");
  EXPECT_EQ(folder_files(around.folder),
            (std::map<std::string, std::string>{{"x-4294967295.bin", "old"}}));
}

TEST_F(DownloadRoad, FolderGoneBeforeCreate) {
  server.route("/f", body("x"));
  around.download_dir = [this]() -> shell::Result<fs::path> { return root.path() / "gone"; };
  auto saved = download("/f", "f.txt");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Failed to create file: No such file or directory");
  EXPECT_EQ(toast_names(around.toasts), "Start,CannotSave");
}

TEST_F(DownloadRoad, FolderThatCannotBeCreatedSendsNothing) {
  server.route("/f", body("x"));
  std::ofstream(root.path() / "a-file") << "x";
  shell::Paths paths;
  around.download_dir = [&] {
    return app_lib::util::get_download_dir((root.path() / "a-file").string(), paths);
  };
  auto saved = download("/f", "f.txt");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Cannot create download directory " +
                                       (root.path() / "a-file").string() + ": File exists");
  EXPECT_EQ(toast_names(around.toasts), "Start,CannotSave");
  EXPECT_TRUE(server.requests().empty());
}

// A write that the system refuses part-way, as on a full disk: the file size limit makes the
// write fail with EFBIG once the file reaches it.
TEST_F(DownloadRoad, WriteFailureRemovesThePartialFile) {
  server.route("/f", body(test::HttpResponse::pattern(0, 1 << 20)));
  rlimit saved_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved_limit;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = download("/f", "big.bin");
  setrlimit(RLIMIT_FSIZE, &saved_limit);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Failed to write chunk: File too large");
  EXPECT_EQ(toast_names(around.toasts), "Start,CannotSave");
  EXPECT_TRUE(folder_files(around.folder).empty());
}

// The size of a file in `folder` that process `pid` holds open, once it holds one with some
// bytes in it; none when the time is up.
std::optional<std::uintmax_t> wait_for_open_file(pid_t pid, const fs::path& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fds, error)) {
      const fs::path target = fs::read_symlink(entry.path(), error);
      struct stat st;
      if (!error && target.parent_path() == folder && ::stat(entry.path().c_str(), &st) == 0 &&
          S_ISREG(st.st_mode) && st.st_size > 0)
        return static_cast<std::uintmax_t>(st.st_size);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// The folder's files as folder_files has them, long contents as their size only.
std::map<std::string, std::string> folder_summary(const fs::path& folder) {
  auto files = folder_files(folder);
  for (auto& [name, content] : files)
    if (content.size() > 64) content = std::to_string(content.size()) + " bytes";
  return files;
}

// A body of 320 KB that stops after its first piece until `go_on` is made ready (or 30 s have
// passed), so that the test acts while the download is surely in the middle of it however busy
// the machine is.
test::HttpResponse held_body(std::shared_future<void> go_on) {
  test::HttpResponse r = body(test::HttpResponse::pattern(0, 320'000));
  r.piece_size = 8'000;
  r.after_first_piece = [go_on] { go_on.wait_for(std::chrono::seconds(30)); };
  return r;
}

TEST_F(DownloadRoad, AProcessKilledMidBodyLeavesNoFileThatLooksComplete) {
  std::promise<void> killed;
  server.route("/f", held_body(killed.get_future().share()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)download("/f", "report.txt");
    ::_exit(0);
  }
  const auto written = wait_for_open_file(child, around.folder);
  ::kill(child, SIGKILL);
  killed.set_value();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(written) << "the download never wrote into the folder";
  EXPECT_LT(*written, 320'000u);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(folder_summary(around.folder), (std::map<std::string, std::string>{}));
}

// While the body comes in, the user saves a file of their own under the download's name. A
// download that then fails leaves it alone; one that ends takes the next free name.
TEST_F(DownloadRoad, AFileSavedUnderTheNameMidBodyIsNeverTouched) {
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "complete");
    for (const auto& entry : fs::directory_iterator(around.folder)) fs::remove(entry.path());
    std::promise<void> saved_by_user;
    test::HttpResponse r = held_body(saved_by_user.get_future().share());
    if (cut) r.cut_after = 100'000;
    server.route("/f", r);
    shell::Result<fs::path> saved = shell::fail("");
    std::thread download_thread([&] { saved = download("/f", "report.txt"); });
    const bool writing = wait_for_open_file(::getpid(), around.folder).has_value();
    std::ofstream(root.path() / "mine.txt") << "the user's own";
    fs::rename(root.path() / "mine.txt", around.folder / "report.txt");
    saved_by_user.set_value();
    download_thread.join();
    ASSERT_TRUE(writing);

    std::map<std::string, std::string> expected{{"report.txt", "the user's own"}};
    if (cut) {
      ASSERT_FALSE(saved);
    } else {
      ASSERT_TRUE(saved) << saved.error().message;
      EXPECT_EQ(saved->filename(), "report-1.txt");
      expected["report-1.txt"] = "320000 bytes";
      EXPECT_EQ(read_file(*saved), test::HttpResponse::pattern(0, 320'000));
    }
    EXPECT_EQ(folder_summary(around.folder), expected);
  }
}

TEST_F(DownloadRoad, RequestHeadersOnTheWire) {
  server.route("/f", body("x"));
  around.current_url = server.url("/page");
  DownloadFileParams params{server.url("/f"), "f.txt", std::nullopt, "Quillmere-Test/1.0",
                            server.url("/page?q=1#frag")};
  ASSERT_TRUE(app::invoke::run_download(params, around.environment()));
  auto request = server.requests_for("/f").at(0);
  EXPECT_EQ(request.header("User-Agent"), "Quillmere-Test/1.0");
  EXPECT_EQ(request.header("Referer"), server.url("/page?q=1"));
  EXPECT_EQ(request.header("Cookie"), "at=" + server.url("/f"));
  EXPECT_EQ(request.header_count("Cookie"), 1u);
}

TEST_F(DownloadRoad, UntrustedPageAndMissingCookiesSendNothing) {
  server.route("/f", body("x"));
  around.current_url = "https://elsewhere.example/page";
  around.cookies = [](const std::string&) { return std::nullopt; };
  DownloadFileParams params{server.url("/f"), "f.txt", std::nullopt, "bad\r\nX-Injected: 1",
                            server.url("/page")};
  ASSERT_TRUE(app::invoke::run_download(params, around.environment()));
  auto request = server.requests_for("/f").at(0);
  EXPECT_EQ(request.header_count("Referer"), 0u);
  EXPECT_EQ(request.header_count("Cookie"), 0u);
  EXPECT_EQ(request.header_count("User-Agent"), 0u);
  EXPECT_EQ(request.header_count("X-Injected"), 0u);
}

TEST_F(DownloadRoad, RefererPerHop) {
  // The page's origin, then another origin, then the page's origin again: the full page address
  // goes only with the first request; after it only the page's origin.
  test::HttpServer other;
  server.route("/start", test::HttpResponse::redirect(302, other.url("/mid")));
  other.route("/mid", test::HttpResponse::redirect(307, server.url("/end")));
  server.route("/end", body("x"));
  around.current_url = server.url("/page");
  DownloadFileParams params{server.url("/start"), "f.txt", std::nullopt, std::nullopt,
                            server.url("/page?q=1")};
  ASSERT_TRUE(app::invoke::run_download(params, around.environment()));
  EXPECT_EQ(server.requests_for("/start").at(0).header("Referer"), server.url("/page?q=1"));
  EXPECT_EQ(other.requests_for("/mid").at(0).header("Referer"), server.origin() + "/");
  EXPECT_EQ(server.requests_for("/end").at(0).header("Referer"), server.origin() + "/");
  EXPECT_EQ(other.requests_for("/mid").at(0).header("Cookie"), "at=" + other.url("/mid"));
}

// ---- either kind of download folder --------------------------------------------------------

// An ordinary folder, or a FAT file system of its own as on a USB stick or an SD card, where
// names are claimed by an exclusive create instead of a link or a rename that refuses to replace.
enum class FolderKind { Ordinary, Fat };

void PrintTo(FolderKind kind, std::ostream* os) {
  *os << (kind == FolderKind::Fat ? "Fat" : "Ordinary");
}

class DownloadInto : public DownloadRoad, public ::testing::WithParamInterface<FolderKind> {
 protected:
  void SetUp() override {
    if (GetParam() == FolderKind::Ordinary) return DownloadRoad::SetUp();
    fat.emplace();
    around.folder = fat->path();
  }

  std::optional<test::FatFolder> fat;
};

TEST_P(DownloadInto, ConcurrentDownloadsOfOneNameKeepEveryFile) {
  // The answers are held back until every request has arrived, so the downloads look for a free
  // name at about the same moment. Each answer is different, so an overwritten file would show.
  constexpr int kDownloads = 8;
  std::atomic<int> served{0};
  server.route("/f", [&](const test::HttpRequest&) {
    server.wait_for_requests(kDownloads);
    return body("answer " + std::to_string(served++));
  });
  std::vector<shell::Result<fs::path>> results(kDownloads, shell::fail(""));
  std::vector<std::thread> threads;
  for (int i = 0; i < kDownloads; ++i)
    threads.emplace_back([&, i] { results[i] = download("/f", "same.txt"); });
  for (auto& t : threads) t.join();

  std::set<std::string> names, bodies;
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().message;
    names.insert(result->filename().string());
    bodies.insert(read_file(*result));
  }
  std::set<std::string> expected_names = {"same.txt"};
  for (int i = 1; i < kDownloads; ++i) expected_names.insert("same-" + std::to_string(i) + ".txt");
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kDownloads));
  EXPECT_EQ(folder_files(around.folder).size(), static_cast<std::size_t>(kDownloads));
}

// Starts an engine download's private folder in a process of its own, as another instance of
// the app does, and, when given `partial`, writes that much of the file into it as the engine
// would. The process then waits until it is killed; answers it and the download's destination.
std::pair<pid_t, fs::path> engine_download_in_a_process(const fs::path& folder,
                                                        const std::string& name,
                                                        std::optional<std::string> partial) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return {-1, {}};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    auto destination = app::invoke::make_engine_destination(folder, name);
    if (destination && partial) std::ofstream(*destination, std::ios::binary) << *partial;
    const std::string made = destination ? destination->string() : "";
    (void)!::write(ready[1], made.data(), made.size());
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  std::string made;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ready[0], buffer, sizeof buffer)) > 0;)
    made.append(buffer, static_cast<std::size_t>(n));
  ::close(ready[0]);
  return {child, made};
}

// A process that ends in the middle of an engine download leaves its private folder behind. The
// next download into that folder removes the folder when it is empty and keeps it when it holds
// a file, and it never takes the folder of a download that still runs, in this process or in
// another, even before that download has written anything there.
TEST_P(DownloadInto, AKilledDownloadsEmptyPrivateFolderGoesAtTheNextDownload) {
  server.route("/f", body("fresh"));
  const auto [waiting, waiting_at] = engine_download_in_a_process(around.folder, "a.pdf", {});
  const auto [writing, writing_at] =
      engine_download_in_a_process(around.folder, "b.pdf", "half of b");
  ASSERT_GT(waiting, 0);
  ASSERT_GT(writing, 0);
  ASSERT_FALSE(waiting_at.empty());
  ASSERT_FALSE(writing_at.empty());
  const auto own = app::invoke::make_engine_destination(around.folder, "c.pdf");
  ASSERT_TRUE(own) << own.error().message;
  // What only looks like a private folder: another name, a file, a link.
  fs::create_directory(around.folder / ".yarl-download-kept");
  std::ofstream(around.folder / ".yarl-download-F1le00") << "";
  const fs::path linked = root.path() / "linked";
  if (GetParam() == FolderKind::Ordinary) {
    fs::create_directory(linked);
    fs::create_directory_symlink(linked, around.folder / ".yarl-download-L1nk00");
  }
  const auto entries = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(around.folder))
      names.insert(entry.path().filename().string());
    return names;
  };
  const std::set<std::string> others = entries();

  ASSERT_TRUE(download("/f", "fresh.txt"));
  auto expected = others;
  expected.insert("fresh.txt");
  EXPECT_EQ(entries(), expected) << "a running download's folder was taken";

  for (const pid_t child : {waiting, writing}) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(download("/f", "fresh.txt"));
  expected.insert("fresh-1.txt");
  expected.erase(waiting_at.parent_path().filename().string());
  EXPECT_EQ(entries(), expected);
  EXPECT_EQ(read_file(writing_at), "half of b");
  if (GetParam() == FolderKind::Ordinary) {
    EXPECT_TRUE(fs::is_directory(linked));
  }

  app::invoke::discard_engine_download(*own);
  EXPECT_FALSE(fs::exists(own->parent_path()));
}

INSTANTIATE_TEST_SUITE_P(FolderKinds, DownloadInto,
                         ::testing::Values(FolderKind::Ordinary, FolderKind::Fat),
                         [](const auto& info) {
                           return info.param == FolderKind::Fat ? "Fat" : "Ordinary";
                         });

// ---- a download folder on FAT ---------------------------------------------------------------

// FAT has no hard links, no renames that refuse to replace and no anonymous files, and its names
// ignore case. Downloads still take the first free name, and never one the user's file holds.
TEST(DownloadToFat, TakesTheNextFreeNameAndLeavesTheUsersFilesAlone) {
  test::FatFolder fat;
  test::HttpServer server;
  server.route("/report", body("the new report"));
  server.route("/notes", body("the new notes"));
  test::HttpResponse cut = body(big_body());
  cut.cut_after = 100'000;
  server.route("/cut", cut);
  std::ofstream(fat.path() / "report.txt") << "the user's report";
  std::ofstream(fat.path() / "NOTES.TXT") << "the user's notes";

  struct Case {
    const char* path;
    const char* filename;
    std::optional<std::string> saved_as;  // none: the download fails
    std::vector<Kind> toasts;
  };
  const Case cases[] = {
      {"/report", "report.txt", "report-1.txt", {Kind::Start, Kind::Success}},
      {"/report", "report.txt", "report-2.txt", {Kind::Start, Kind::Success}},
      {"/notes", "notes.txt", "notes-1.txt", {Kind::Start, Kind::Success}},
      {"/cut", "report.txt", std::nullopt, {Kind::Start}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " as " + c.filename);
    Surroundings around;
    around.folder = fat.path();
    auto saved = app::invoke::run_download({server.url(c.path), c.filename}, around.environment());
    EXPECT_EQ(toast_names(around.toasts), toast_names(c.toasts));
    if (!c.saved_as) {
      ASSERT_FALSE(saved) << saved->string();
      EXPECT_TRUE(saved.error().message.starts_with("Failed to get chunk: "))
          << saved.error().message;
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(*saved, fat.path() / *c.saved_as);
  }
  EXPECT_EQ(folder_files(fat.path()), (std::map<std::string, std::string>{
                                          {"report.txt", "the user's report"},
                                          {"NOTES.TXT", "the user's notes"},
                                          {"report-1.txt", "the new report"},
                                          {"report-2.txt", "the new report"},
                                          {"notes-1.txt", "the new notes"},
                                      }));
}

// Makes every later plain rename of the calling thread, and of the threads it starts, fail with
// `error`, as a file system may refuse one at any moment (an SMB server, a stick pulled out). A
// rename with flags passes, so that the file system itself still answers that it has none.
bool refuse_plain_renames(int error) {
  constexpr std::uint32_t kFlagsLow = offsetof(seccomp_data, args) + 4 * sizeof(std::uint64_t);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsLow),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where the finished file cannot be moved onto the name it has claimed, the claim goes too: no
// empty file is left under a name the user would take for the download.
TEST(DownloadToFat, AFailedMoveLeavesNothingUnderTheName) {
  test::FatFolder fat;
  test::HttpServer server;
  server.route("/report", body("the new report"));
  std::ofstream(fat.path() / "report.txt") << "the user's report";
  Surroundings around;
  around.folder = fat.path();
  bool refused = false;
  shell::Result<fs::path> saved = shell::fail("");
  std::thread([&] {
    refused = refuse_plain_renames(EIO);
    if (refused)
      saved =
          app::invoke::run_download({server.url("/report"), "report.txt"}, around.environment());
  }).join();
  ASSERT_TRUE(refused) << std::strerror(errno);
  ASSERT_FALSE(saved) << saved->string();
  EXPECT_EQ(saved.error().message, "Failed to create file: Input/output error");
  EXPECT_EQ(toast_names(around.toasts), "Start,CannotSave");
  EXPECT_EQ(folder_files(fat.path()),
            (std::map<std::string, std::string>{{"report.txt", "the user's report"}}));
}

}  // namespace
