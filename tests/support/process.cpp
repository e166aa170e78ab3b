/*
 * Runs programs as child processes with a merged environment and captured output, and gives tests
 * a throwaway home directory. A Child starts with stdout and stderr on non-blocking pipes and
 * stdin read from /dev/null. collect alternates between draining both pipes and a non-blocking
 * reap through running, until the child ends or the deadline passes. It caches the outcome in
 * result_, so later wait or stop calls return the same result. TempHome builds HOME and the XDG
 * folders under one temporary directory, handed to children through env or set in this process by
 * process_home.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The current process environment; child_environment copies it as the base for every child.
extern char** environ;

namespace test {

namespace fs = std::filesystem;

TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "yarl-home-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer rather
  // than a temporary.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const char* sub : {"data", "config", "cache", "runtime", "Downloads"})
    fs::create_directories(root_ / sub);
  // replace drops any bits the umask left, leaving the runtime folder readable and writable by the
  // owner alone.
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  // GLib finds the Downloads folder only through the user-dirs file.
  std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
}

TempHome::~TempHome() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(root_, ignored);
}

std::map<std::string, std::optional<std::string>> TempHome::env() const {
  return {{"HOME", root_.string()},
          {"XDG_DATA_HOME", (root_ / "data").string()},
          {"XDG_CONFIG_HOME", (root_ / "config").string()},
          {"XDG_CACHE_HOME", (root_ / "cache").string()},
          {"XDG_RUNTIME_DIR", (root_ / "runtime").string()}};
}

void TempHome::use_in_this_process() const {
  // Every entry of env() holds a value, so the dereference never meets nullopt.
  for (const auto& [key, value] : env()) setenv(key.c_str(), value->c_str(), 1);
}

const TempHome& process_home() {
  static const TempHome home;
  // The comma expression makes the static's one-time, thread-safe initialisation also point this
  // process at the home, exactly once.
  static const bool pointed = (home.use_in_this_process(), true);
  (void)pointed;
  return home;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// Starts from this process's environment and applies the changes: a value sets or replaces a
// variable, nullopt removes it. For example, {HOME:"/t", DISPLAY:nullopt} replaces HOME and drops
// DISPLAY. The result comes out sorted by name because it is built from a std::map.
std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Entries without '=' are skipped.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : changes) {
    if (value)
      env[key] = *value;
    else
      env.erase(key);
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

// Reads until the non-blocking pipe has nothing more, keeping the fd open. On end of file it
// closes the fd and sets it to -1, which is why fd is taken by reference, so later drains and the
// destructor skip it.
void drain(int& fd, std::string& into) {
  if (fd < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      close(fd);
      fd = -1;
    }
    // A negative n (the pipe is empty for now, or the read failed) returns with the fd still open.
    return;
  }
}

}  // namespace

Child::Child(const fs::path& program, const ProcessOptions& options) {
  int out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of any program started later; the dup2 copies on 1 and 2
  // do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child never waits on terminal input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = child_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The char pointers point into argv_s and env_s, which stay alive until posix_spawn returns.
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write ends, or drain would never see end of file after the child
  // exits.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  // Non-blocking, so drain returns when a pipe is momentarily empty instead of stalling the loop
  // in collect.
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + program.string());
}

Child::~Child() {
  // A child still running is killed and reaped through stop, which waits in collect.
  if (!result_) stop(SIGKILL);
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Reaps without blocking. Once the child has ended, it stores the status and the output left in
// the pipes in result_, and later calls return false without calling waitpid again.
bool Child::running() {
  if (result_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  ProcessResult res;
  if (WIFEXITED(status)) {
    res.exited = true;
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signalled = true;
    res.signal = WTERMSIG(status);
  }
  drain(out_fd_, res.out);
  drain(err_fd_, res.err);
  result_ = res;
  return false;
}

// Output read during the loop is kept in locals, and output read inside running lands in result_.
// The two are joined in that order and written back to result_, so a second call returns the same
// text. On timeout the child is killed and reaped, and the result has timed_out set and no exit or
// signal fields.
ProcessResult Child::collect(std::chrono::milliseconds timeout) {
  std::string out, err;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!result_) {
    drain(out_fd_, out);
    drain(err_fd_, err);
    if (!running()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
      ProcessResult res;
      res.timed_out = true;
      result_ = res;
      break;
    }
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // Waits at most 20 ms for either pipe, so exit and deadline are checked at least that often;
    // poll ignores an fd of -1.
    poll(fds, 2, 20);
  }
  drain(out_fd_, out);
  drain(err_fd_, err);
  ProcessResult res = *result_;
  res.out = out + res.out;
  res.err = err + res.err;
  result_->out = res.out;
  result_->err = res.err;
  return res;
}

ProcessResult Child::stop(int sig, std::chrono::milliseconds timeout) {
  // Signals only a child that has not ended, then waits up to timeout for the end.
  if (!result_ && running()) kill(pid_, sig);
  return collect(timeout);
}

ProcessResult Child::wait(std::chrono::milliseconds timeout) { return collect(timeout); }

// Blocks until the program ends or options.timeout passes.
ProcessResult run_process(const fs::path& program, const ProcessOptions& options) {
  Child child(program, options);
  return child.wait(options.timeout);
}

}  // namespace test
