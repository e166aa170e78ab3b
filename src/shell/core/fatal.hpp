#pragma once
// The fatal stop: for conditions the program treats as impossible. It writes one report (thread,
// source location, message) to standard error and aborts at once: nothing is unwound, no handler
// runs, nothing is saved.
#include <source_location>
#include <string>
#include <string_view>

namespace shell {

[[noreturn]] void fatal_stop(std::string_view message,
                             std::source_location where = std::source_location::current());

// Names the calling thread in reports: "main" for the process's first thread, else its pthread name.
std::string current_thread_name();

}  // namespace shell
