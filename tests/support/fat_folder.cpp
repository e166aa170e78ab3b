#include "support/fat_folder.hpp"

#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool is_fuse_mount(const fs::path& path) {
  struct statfs info;
  return ::statfs(path.c_str(), &info) == 0 && info.f_type == FUSE_SUPER_MAGIC;
}

std::string output_of(const ProcessResult& result) {
  return result.timed_out ? std::string("timed out") : result.err + result.out;
}

}  // namespace

FatFolder::FatFolder() {
  std::string tmpl = (fs::temp_directory_path() / "yarl-fat-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("FAT folder: mkdtemp failed");
  root_ = tmpl;
  mount_ = root_ / "mnt";
  fs::create_directory(mount_);
  const fs::path image = root_ / "fat.img";
  { std::ofstream created(image); }
  fs::resize_file(image, 16 << 20);

  ProcessOptions mkfs;
  mkfs.args = {image.string()};
  if (auto made = run_process("/usr/sbin/mkfs.vfat", mkfs); !made.exited || made.exit_code != 0)
    throw std::runtime_error("FAT folder: mkfs.vfat failed (package dosfstools): " +
                             output_of(made));
  // In the foreground, so that the test owns the file system's process; one thread, so that
  // the engine and the test never run into it at once. It tells of every operation: into a file,
  // since a pipe that nobody reads while the test runs fills up and then stops the file system.
  const fs::path log = root_ / "fusefat.log";
  ProcessOptions mount;
  const std::string quiet = "exec /usr/bin/fusefat \"$@\" >\"$0\" 2>&1";
  mount.args = {"-c", quiet, log.string(),   "-f",           "-s",
                "-o", "rw+", image.string(), mount_.string()};
  daemon_ = std::make_unique<Child>("/bin/sh", mount);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!is_fuse_mount(mount_)) {
    if (!daemon_->running() || std::chrono::steady_clock::now() > deadline) {
      const std::string said = output_of(daemon_->stop(SIGKILL)) + read_file(log);
      std::error_code ignored;
      fs::remove_all(root_, ignored);
      throw std::runtime_error("FAT folder: fusefat did not mount " + mount_.string() +
                               " (packages fusefat and fuse, /dev/fuse): " + said);
    }
    std::this_thread::sleep_for(10ms);
  }
}

FatFolder::~FatFolder() {
  unmount();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void FatFolder::unmount() {
  ProcessOptions options;
  options.args = {"-u", mount_.string()};
  auto done = run_process("/usr/bin/fusermount", options);
  if (!done.exited || done.exit_code != 0) {
    // Still in use by a process of the test: detached now, gone once that lets go.
    options.args = {"-u", "-z", mount_.string()};
    run_process("/usr/bin/fusermount", options);
  }
  daemon_->wait(5s);
}

}  // namespace test
