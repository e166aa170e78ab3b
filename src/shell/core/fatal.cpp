#include "shell/core/fatal.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace shell {

std::string current_thread_name() {
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
    return "<unnamed>";
  return name;
}

void fatal_stop(std::string_view message, std::source_location where) {
  // One write, unbuffered: the process is about to abort and must not lose the report.
  std::string report = "thread '" + current_thread_name() + "' stopped at " + where.file_name() +
                       ":" + std::to_string(where.line()) + ":" +
                       std::to_string(where.column()) + ":\n" + std::string(message) + "\n";
  (void)!::write(STDERR_FILENO, report.data(), report.size());
  std::abort();
}

}  // namespace shell
