#pragma once
// A one-shot timer of the main loop that goes with its owner. A callback waiting in GLib's loop
// holds a pointer to whoever set it: a timer left behind when that owner goes would run on freed
// memory, so this one is removed from the loop when it is dropped.
#include <chrono>
#include <functional>

struct _GSource;

namespace shell {

class Timeout {
 public:
  Timeout() = default;
  ~Timeout() { cancel(); }
  Timeout(const Timeout&) = delete;
  Timeout& operator=(const Timeout&) = delete;

  // Runs `action` once, `delay` from now, in the default main context, in place of any earlier
  // action still waiting. The action may drop this timer.
  void start(std::chrono::milliseconds delay, std::function<void()> action);
  // The waiting action, if any, never runs.
  void cancel();
  bool pending() const { return source_ != nullptr; }

 private:
  static int fire(void* data);
  _GSource* source_ = nullptr;
  std::function<void()> action_;
};

}  // namespace shell
