#pragma once
// Runs a program of the build as its own process, for tests of whole-app behaviour.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct ProcessResult {
  bool exited = false;  // ended through exit() with `exit_code`
  int exit_code = -1;
  bool signalled = false;  // ended by `signal`
  int signal = 0;
  bool timed_out = false;  // still running at the deadline (then killed)
  std::string out, err;
};

struct ProcessOptions {
  std::vector<std::string> args;                          // argv[1...]
  std::map<std::string, std::optional<std::string>> env;  // value nullopt: unset the variable
  std::chrono::milliseconds timeout{30000};               // only stops a program that hangs
};

// A private home: HOME and the XDG directories under one temporary folder, removed at the end.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return root_; }
  // HOME, XDG_{DATA,CONFIG,CACHE}_HOME, XDG_RUNTIME_DIR for a child process.
  std::map<std::string, std::optional<std::string>> env() const;
  // Points this process at it; call before the toolkit first reads the folders.
  void use_in_this_process() const;

 private:
  std::filesystem::path root_;
};

// One private home for the whole test program, pointed at on first use: call it before the
// toolkit first reads the folders (at namespace scope in the test file).
const TempHome& process_home();

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options);

// A running child that the test stops itself.
class Child {
 public:
  Child(const std::filesystem::path& program, const ProcessOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running();
  // Sends `sig` and waits up to `timeout` for the end.
  ProcessResult stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the end by itself.
  ProcessResult wait(std::chrono::milliseconds timeout);
  int pid() const { return pid_; }

 private:
  ProcessResult collect(std::chrono::milliseconds timeout);
  int pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::optional<ProcessResult> result_;
};

}  // namespace test
