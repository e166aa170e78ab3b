// Test programs link the app's library, whose start-up reads the app configuration compiled into
// each app executable; tests that never start the app get an empty one.
#include <string_view>

namespace embedded {
std::string_view yarl_json() { return "{}"; }
}  // namespace embedded
