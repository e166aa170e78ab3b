#include "app/invoke.hpp"

namespace app::invoke {

bool handle_invoke(const shell::InvokeRequest&, const shell::Responder&) { return false; }

}  // namespace app::invoke
