// The asynchronous runtime: detached tasks and blocking work, each on a worker thread of its own.
// Downloads may run for minutes and any number of them at once, so tasks never queue behind one
// another; a thread per task keeps that true without a scheduler.
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "shell/app.hpp"

namespace shell::async {
namespace {

void run_guarded(const char* name, const std::function<void()>& task) {
  pthread_setname_np(pthread_self(), name);
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Yarl] A task of the runtime failed: %s\n", e.what());
  }
}

}  // namespace

void spawn(std::function<void()> task) {
  std::thread([task = std::move(task)] { run_guarded("yarl-async", task); }).detach();
}

void spawn_blocking(std::function<void()> work) {
  std::thread([&work] { run_guarded("yarl-blocking", work); }).join();
}

void sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace shell::async
