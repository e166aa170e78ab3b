#pragma once
// The app's page commands.
#include "shell/app.hpp"

namespace app::invoke {

// Serves one page call that the shell has already checked against the permissions; answers
// false when the name is none of the app's commands.
bool handle_invoke(const shell::InvokeRequest& request, const shell::Responder& responder);

}  // namespace app::invoke
