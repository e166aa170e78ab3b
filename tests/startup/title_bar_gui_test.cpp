// A build whose window has a transparent title bar, run as a process: the bar takes the colour
// of the page's top edge, seen in a screenshot of the window, and a page without a background of
// its own neither changes the bar nor takes its colour.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/app_session.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
namespace xwin = test::xwin;
using namespace std::chrono_literals;
using test::bin;

constexpr std::uint16_t kTitleBarPort = 47871;  // yarl-test-title-bar

// A page that relies on the window's default background; it reports its load like the others.
constexpr const char* kPlainPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillmere test page</title>"
    "</head><body><p>plain</p><script>addEventListener('load', () => {"
    " fetch('/loaded' + location.pathname).catch(() => {}); });</script></body></html>";

// The test site's colour from the top edge down; its heading has no margin, so the body itself
// lies at the top edge (a background the body only passes on to the canvas is not sampled).
const std::string kTintedPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillmere test page</title>"
    "</head><body style=\"margin:0;background:rgb(" +
    std::string(test::kPageColour) +
    ");color:#fff;font:bold 56px sans-serif\"><h1 style=\"margin:0;padding:48px\">Tinted</h1>"
    "<script>addEventListener('load', () => { fetch('/loaded' + location.pathname)"
    ".catch(() => {}); }); document.addEventListener('click', () => {"
    " location.href = '/plain'; });</script></body></html>";

constexpr const char* kWhite = "255,255,255";

// Where the window's own title bar lies and where the page does, in window coordinates.
constexpr int kBarX = 30, kBarY = 12;
constexpr int kPageX = 400, kPageY = 400;

// Takes screenshots until the pixels at both points are what `done` wants; the last picture's
// pixels when the time is up.
struct Pixels {
  std::string bar, page;
};
Pixels wait_for_pixels(xwin::WindowId window, const fs::path& shot,
                       const std::function<bool(const Pixels&)>& done,
                       std::chrono::milliseconds timeout = 30s) {
  Pixels last;
  xwin::wait_until(
      [&] {
        if (!xwin::screenshot(window, shot)) return false;
        last = {xwin::pixel(shot, kBarX, kBarY).value_or(""),
                xwin::pixel(shot, kPageX, kPageY).value_or("")};
        return done(last);
      },
      timeout, 100ms);
  return last;
}

// The brightest red, green and blue in the bar's right-hand end, where its buttons are.
std::string brightest_in_buttons(const fs::path& png) {
  auto result = test::run_process(
      "/usr/bin/convert",
      {.args = {png.string(), "-gravity", "NorthEast", "-crop", "160x40+0+6", "+repage", "-format",
                "%[fx:int(255*maxima.r+0.5)],%[fx:int(255*maxima.g+0.5)],"
                "%[fx:int(255*maxima.b+0.5)]",
                "info:"}});
  return result.out;
}

TEST(TransparentTitleBar, TakesThePageTopColourAndKeepsItForAPageWithoutBackground) {
  // A click anywhere on the coloured page goes on to the plain one.
  test::TestSite site(kTitleBarPort, kTintedPage);
  site.server().route("/plain",
                      test::HttpResponse::text(200, kPlainPage, "text/html; charset=utf-8"));
  test::TempHome home;
  test::AppRun app(bin("yarl-test-title-bar"), home);
  const auto windows = app.wait_for_visible(1);
  ASSERT_TRUE(windows) << "the window did not show";
  const xwin::WindowId window = windows->front();
  ASSERT_TRUE(site.wait_loaded("/"));

  const fs::path shot = test::output_file("title-bar-tinted.png");
  Pixels tinted = wait_for_pixels(window, shot, [](const Pixels& p) {
    return p.bar == test::kPageColour && p.page == test::kPageColour;
  });
  std::printf("[ screenshot ] %s\n", shot.c_str());
  EXPECT_EQ(tinted.bar, test::kPageColour) << "the title bar does not have the page's top colour";
  EXPECT_EQ(tinted.page, test::kPageColour);
  EXPECT_EQ(brightest_in_buttons(shot), kWhite) << "dark buttons on a dark bar";

  ASSERT_TRUE(xwin::activate(window));
  test::run_process("/usr/bin/xdotool",
                    {.args = {"mousemove", "--window", std::to_string(window),
                              std::to_string(kPageX), std::to_string(kPageY), "click", "1"}});
  ASSERT_TRUE(site.wait_loaded("/plain")) << "the click did not reach the page";
  const fs::path plain_shot = test::output_file("title-bar-plain-page.png");
  Pixels plain =
      wait_for_pixels(window, plain_shot, [](const Pixels& p) { return p.page == kWhite; });
  EXPECT_EQ(plain.page, kWhite) << "a page without a background took the bar's colour";
  // Past the script's 1500 ms tick, the bar still has the colour it had.
  std::this_thread::sleep_for(1700ms);
  ASSERT_TRUE(xwin::screenshot(window, plain_shot));
  std::printf("[ screenshot ] %s\n", plain_shot.c_str());
  EXPECT_EQ(xwin::pixel(plain_shot, kBarX, kBarY), std::string(test::kPageColour));
  EXPECT_EQ(xwin::pixel(plain_shot, kPageX, kPageY), std::string(kWhite));
}

}  // namespace
