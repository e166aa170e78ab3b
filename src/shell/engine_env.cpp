/*
 * Decides which engine variables this process should carry, from what the app asks for and what
 * start-up finds, then sets them. engine_variables depends only on its two arguments, so the
 * decision can be checked without a machine. prepare_engine_environment gathers the facts from
 * /dev/dri and the current environment and applies that decision.
 */
#include "shell/engine_env.hpp"

#include <cstdlib>
#include <system_error>

namespace shell {
namespace {

constexpr const char* kDmabufRenderer = "WEBKIT_DISABLE_DMABUF_RENDERER";
constexpr const char* kSharedArrayBuffer = "JSC_useSharedArrayBuffer";

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

std::vector<EngineVariable> engine_variables(const EngineStart& start, const EngineFacts& facts) {
  std::vector<EngineVariable> out;
  // Any value the user gave the DMA-BUF variable, even "0", counts as set and leaves the choice to
  // them.
  if (!facts.render_node && !facts.dmabuf_renderer) out.push_back({kDmabufRenderer, "1"});
  if (start.shared_array_buffer && !facts.shared_array_buffer)
    out.push_back({kSharedArrayBuffer, "1"});
  return out;
}

bool has_render_node(const std::filesystem::path& dri) {
  // A missing or unreadable folder ends the loop through the error code instead of throwing, and
  // counts as no render node.
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end;
       it.increment(error))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

void prepare_engine_environment(const EngineStart& start) {
  const EngineFacts facts{has_render_node(), variable(kDmabufRenderer),
                          variable(kSharedArrayBuffer)};
  for (const auto& [name, value] : engine_variables(start, facts))
    ::setenv(name.c_str(), value.c_str(), 0);
}

}  // namespace shell
