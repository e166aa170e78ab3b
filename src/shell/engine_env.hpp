#pragma once
// The engine's switches that only its environment carries. The engine's web processes inherit
// the app's environment when they start, so these are put there once, before the engine starts
// its first process and, since changing the environment is not safe while other threads run,
// before the app starts any thread. A value the user set is always left as it is.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// What the app asks of the engine for all its web views.
struct EngineStart {
  // SharedArrayBuffer, and with it shared WebAssembly memory, in every page.
  bool shared_array_buffer = false;
};

// What start-up finds on the machine and in the user's environment.
struct EngineFacts {
  bool render_node = false;                        // the machine has a DRM render node
  std::optional<std::string> dmabuf_renderer;      // WEBKIT_DISABLE_DMABUF_RENDERER as set
  std::optional<std::string> shared_array_buffer;  // JSC_useSharedArrayBuffer as set
};

struct EngineVariable {
  std::string name, value;
  friend bool operator==(const EngineVariable&, const EngineVariable&) = default;
};

// The variables to set. Without a render node the engine's DMA-BUF renderer draws every frame
// in software and copies it once more, which costs the first paint more than half a second and
// tens of MiB: the engine's other renderer is chosen there.
std::vector<EngineVariable> engine_variables(const EngineStart& start, const EngineFacts& facts);

// Whether `dri` (the kernel's DRM device folder) holds a render node (renderD<N>).
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// Reads the facts from this machine and this process's environment, and sets the variables.
void prepare_engine_environment(const EngineStart& start);

}  // namespace shell
