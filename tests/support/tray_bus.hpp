#pragma once
// The app's tray items as a panel meets them on the session bus, for tests whose app serves the
// items from the very loop the test runs.
#include <gio/gio.h>

#include <string>
#include <vector>

#include "support/shell_harness.hpp"

namespace test {

// The bus name of this process's newest tray item, empty when there is none.
std::string newest_tray_item(GDBusConnection* bus);

// A call to the item as a panel makes it, answered while the harness's loop runs; null (and a
// test failure) when no answer came.
GVariant* call_tray_item(yarl_test::ShellHarness& harness, GDBusConnection* bus,
                         const std::string& name, const char* path, const char* interface,
                         const char* method, GVariant* args);

struct TrayMenuEntry {
  int id = 0;
  std::string label;  // empty when the entry has none
};

// The top-level entries of a dbusmenu GetLayout answer, in order. Takes the reply; none when it
// is null.
std::vector<TrayMenuEntry> tray_menu_entries(GVariant* layout_reply);

}  // namespace test
