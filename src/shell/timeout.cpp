#include "shell/timeout.hpp"

#include <glib.h>

#include <utility>

namespace shell {

void Timeout::start(std::chrono::milliseconds delay, std::function<void()> action) {
  cancel();
  action_ = std::move(action);
  source_ = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(source_, &Timeout::fire, this, nullptr);
  g_source_attach(source_, nullptr);
}

void Timeout::cancel() {
  if (GSource* source = std::exchange(source_, nullptr)) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  action_ = nullptr;
}

int Timeout::fire(void* data) {
  auto* self = static_cast<Timeout*>(data);
  // The loop keeps the source until this returns; the action may drop the timer meanwhile.
  g_source_unref(std::exchange(self->source_, nullptr));
  auto action = std::move(self->action_);
  self->action_ = nullptr;
  action();
  return G_SOURCE_REMOVE;
}

}  // namespace shell
