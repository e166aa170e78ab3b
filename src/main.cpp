#include <csignal>

#include "lib.hpp"

int main(int, char**) {
  // A write to a pipe whose reader has gone must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  app_lib::run();
}
