/*
 * Carries out the window queries and actions by running xdotool, xprop, xwininfo, import and
 * convert through run_process, then parsing what they print on standard output. Every public
 * function goes through tool, which finds the program on $PATH and sets a thirty-second limit.
 * List results go through ids or root_windows, which keep only items that read as numbers. A
 * failing tool mostly yields an empty list, nullopt or false rather than an error. Nothing is
 * cached between calls. request_close builds on activate and focused_window, and wait_until polls
 * any of them.
 */
#include "support/x_windows.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/process.hpp"

namespace test::xwin {

namespace {

using namespace std::chrono_literals;

// The program of that name on $PATH (run_process wants a path).
std::filesystem::path on_path(const char* program) {
  // With PATH unset, a fixed default search path is used; the directories are tried in PATH order,
  // as a shell would.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    // access with X_OK requires a file this process may execute, so a non-executable file of the
    // same name is passed over.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // When no directory has the program, /usr/bin/<program> is returned anyway, so the failure shows
  // up when it is run rather than here.
  return std::filesystem::path("/usr/bin") / program;
}

// The 30-second limit keeps a hung tool from stalling a test for good; the arguments are moved
// into the options, not copied.
ProcessResult tool(const char* program, std::vector<std::string> args) {
  return run_process(on_path(program),
                     {.args = std::move(args), .timeout = std::chrono::seconds(30)});
}

// Keeps only lines made wholly of decimal digits, so any other text the tool prints is dropped:
// "12345\nwarning\n" gives {12345}, and empty output gives an empty list.
std::vector<WindowId> ids(const std::string& text) {
  std::vector<WindowId> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit))
      out.push_back(std::stoul(line));
  return out;
}

// Window ids go onto the tools' command lines in decimal.
std::string id_text(WindowId window) { return std::to_string(window); }

}  // namespace

std::vector<WindowId> visible_windows(int pid) {
  // Only standard output is read and the exit status is not checked, so a failed search and a
  // search with no match both give an empty list.
  return ids(tool("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid)}).out);
}

std::vector<WindowId> windows_of(int pid) {
  return ids(tool("xdotool", {"search", "--pid", std::to_string(pid)}).out);
}

std::vector<WindowId> visible_windows_titled(const std::string& title) {
  // The title is anchored with ^ and $ so xdotool's pattern match must cover the whole name;
  // characters in the title are not escaped and keep their pattern meaning.
  return ids(tool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}).out);
}

bool WindowState::has(const std::string& atom) const {
  return std::find(net_wm_state.begin(), net_wm_state.end(), atom) != net_wm_state.end();
}

WindowState state(WindowId window) {
  WindowState out;
  auto info = tool("xwininfo", {"-id", id_text(window)});
  // A window xwininfo cannot describe leaves exists false and every other field at its default.
  if (!info.exited || info.exit_code != 0) return out;
  out.exists = true;
  out.viewable = info.out.find("Map State: IsViewable") != std::string::npos;
  auto props = tool("xprop", {"-id", id_text(window), "WM_STATE", "_NET_WM_STATE"});
  std::istringstream lines(props.out);
  for (std::string line; std::getline(lines, line);) {
    // "window state: " is 14 characters, so the rest of the line, such as "Normal" or "Iconic",
    // becomes wm_state.
    if (auto at = line.find("window state: "); at != std::string::npos) {
      out.wm_state = line.substr(at + 14);
    } else if (line.starts_with("_NET_WM_STATE(ATOM) =")) {
      // Skips the 21-character prefix, then splits on commas and trims leading spaces: "
      // _NET_WM_STATE_HIDDEN, _NET_WM_STATE_FULLSCREEN" gives two atoms.
      std::istringstream atoms(line.substr(21));
      for (std::string atom; std::getline(atoms, atom, ',');) {
        atom.erase(0, atom.find_first_not_of(' '));
        if (!atom.empty()) out.net_wm_state.push_back(atom);
      }
    }
  }
  return out;
}

std::optional<Geometry> framed_geometry(WindowId window) {
  auto info = tool("xwininfo", {"-id", id_text(window)});
  auto root = tool("xwininfo", {"-root"});
  // The root window is needed too, because the screen size comes from its Width and Height.
  if (!info.exited || info.exit_code != 0 || !root.exited || root.exit_code != 0)
    return std::nullopt;
  // Finds the first "name:" in the text and parses the number after it; std::stoi skips the spaces
  // that follow the colon.
  auto field = [](const std::string& text, const std::string& name) -> std::optional<int> {
    const auto at = text.find(name + ":");
    if (at == std::string::npos) return std::nullopt;
    return std::stoi(text.substr(at + name.size() + 1));
  };
  const auto x = field(info.out, "Absolute upper-left X"),
             y = field(info.out, "Absolute upper-left Y"), width = field(info.out, "Width"),
             height = field(info.out, "Height"), screen_width = field(root.out, "Width"),
             screen_height = field(root.out, "Height");
  if (!x || !y || !width || !height || !screen_width || !screen_height) return std::nullopt;
  Geometry out{*x, *y, *width, *height, *screen_width, *screen_height};
  // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"; none without a window manager.
  auto props = tool("xprop", {"-id", id_text(window), "_NET_FRAME_EXTENTS"});
  int left = 0, right = 0, top = 0, bottom = 0;
  // Without the property, all extents stay zero and the client's own geometry is returned
  // unchanged.
  if (const auto at = props.out.find(" = "); at != std::string::npos)
    std::sscanf(props.out.c_str() + at + 3, "%d, %d, %d, %d", &left, &right, &top, &bottom);
  // The client box grows by the frame: with extents 2, 2, 24, 2, a 400 x 300 client at (100, 124)
  // becomes 404 x 326 at (98, 100).
  out.x -= left;
  out.y -= top;
  out.width += left + right;
  out.height += top + bottom;
  return out;
}

std::optional<WindowId> focused_window() {
  // xdotool prints the focused id in decimal; any other output leaves the list empty and gives
  // nullopt.
  auto found = ids(tool("xdotool", {"getwindowfocus"}).out);
  if (found.empty()) return std::nullopt;
  return found.front();
}

namespace {

// The window ids of a root-window property as xprop writes them: "NAME(WINDOW): window id # 0x1,
// 0x2".
std::vector<WindowId> root_windows(const char* property) {
  std::vector<WindowId> out;
  const std::string line = tool("xprop", {"-root", property}).out;
  // The ids follow the '#'; an unset property prints no '#' and gives an empty list.
  const auto hash = line.find('#');
  if (hash == std::string::npos) return out;
  std::istringstream list(line.substr(hash + 1));
  for (std::string id; std::getline(list, id, ',');) {
    id.erase(0, id.find_first_not_of(' '));
    // Items are parsed as base 16 after their "0x"; any item without that prefix is skipped.
    if (id.starts_with("0x")) out.push_back(std::stoul(id, nullptr, 16));
  }
  return out;
}

}  // namespace

std::vector<WindowId> stacking() { return root_windows("_NET_CLIENT_LIST_STACKING"); }

std::optional<WindowId> active_window() {
  const auto found = root_windows("_NET_ACTIVE_WINDOW");
  // An id of 0 is reported as no active window, the same as an unset property.
  if (found.empty() || found.front() == 0) return std::nullopt;
  return found.front();
}

std::optional<std::string> text_property(WindowId window, const std::string& name) {
  // NAME(TYPE) = "text", with backslashes before quotes and backslashes in the text.
  auto result = tool("xprop", {"-id", id_text(window), name});
  const std::string& line = result.out;
  // The output must begin with the property's name and "(", so any other message xprop prints
  // gives nullopt.
  if (!result.exited || result.exit_code != 0 || !line.starts_with(name + "(")) return std::nullopt;
  const std::size_t open = line.find("= \"");
  if (open == std::string::npos) return std::nullopt;
  std::string text;
  // Copies up to the first unescaped quote, dropping each backslash and keeping the character
  // after it: "say \"hi\"" gives say "hi". If the closing quote is missing, the text runs to the
  // end of the output.
  for (std::size_t at = open + 3; at < line.size() && line[at] != '"'; ++at) {
    if (line[at] == '\\' && at + 1 < line.size()) ++at;
    text += line[at];
  }
  return text;
}

bool activate(WindowId window) {
  // --sync makes xdotool wait for the change before exiting, so the caller can check the result
  // right away.
  auto result = tool("xdotool", {"windowactivate", "--sync", id_text(window)});
  return result.exited && result.exit_code == 0;
}

bool minimize(WindowId window) {
  auto result = tool("xdotool", {"windowminimize", "--sync", id_text(window)});
  return result.exited && result.exit_code == 0;
}

bool unmap(WindowId window) {
  auto result = tool("xdotool", {"windowunmap", "--sync", id_text(window)});
  return result.exited && result.exit_code == 0;
}

bool request_close(WindowId window) {
  // xdotool's windowclose destroys the window outright; a user's close goes through the window
  // manager instead, which only asks the client.
  if (!activate(window)) return false;
  // The key goes to whatever has focus, so the close is abandoned if activation did not focus this
  // window; an empty optional also compares unequal here.
  if (focused_window() != window) return false;
  // --clearmodifiers keeps modifiers that are already held from being sent along with Alt+F4.
  auto result = tool("xdotool", {"key", "--clearmodifiers", "alt+F4"});
  return result.exited && result.exit_code == 0;
}

bool screenshot(WindowId window, const std::filesystem::path& png) {
  auto result = tool("import", {"-window", id_text(window), png.string()});
  // A zero exit is not enough; the file must also exist afterwards.
  return result.exited && result.exit_code == 0 && std::filesystem::exists(png);
}

std::optional<std::string> pixel(const std::filesystem::path& png, int x, int y) {
  const std::string at = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  // Each channel is read at (x, y) as 0 to 1, scaled to 255 and rounded: a red of 0.5 gives
  // int(128.0) = 128, and the output reads "r,g,b".
  auto result = tool("convert", {png.string(), "-format",
                                 "%[fx:int(255*" + at + ".r+0.5)],%[fx:int(255*" + at +
                                     ".g+0.5)],%[fx:int(255*" + at + ".b+0.5)]",
                                 "info:"});
  if (!result.exited || result.exit_code != 0 || result.out.empty()) return std::nullopt;
  return result.out;
}

std::optional<long> colour_count(const std::filesystem::path& png) {
  // %k makes ImageMagick print the number of unique colours in the image.
  auto result = tool("convert", {png.string(), "-format", "%k", "info:"});
  if (!result.exited || result.exit_code != 0 || result.out.empty()) return std::nullopt;
  return std::stol(result.out);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // done is checked before the deadline, so a condition that is already true succeeds even with a
  // zero timeout, and one more check follows the last sleep.
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace test::xwin
