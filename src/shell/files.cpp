#include "shell/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>
#include <utility>

namespace shell::files {

namespace fs = std::filesystem;

namespace {

// The last system error as text (std::strerror is not safe to call from several threads).
std::string errno_text(int error = errno) {
  return std::error_code(error, std::generic_category()).message();
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What mkstemp puts in place of "XXXXXX".
constexpr std::size_t kRandomPart = 6;

std::string replacement_pattern(const fs::path& target) {
  return (target.parent_path() / (target.filename().string() + "." + std::string(kRandomPart, 'X')))
      .string();
}

bool is_replacement_of(const std::string& name, const std::string& target_name) {
  if (name.size() != target_name.size() + 1 + kRandomPart) return false;
  if (name.compare(0, target_name.size(), target_name) != 0 || name[target_name.size()] != '.')
    return false;
  for (std::size_t i = target_name.size() + 1; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_text(n < 0 ? errno : EIO));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_small_file(const fs::path& path, std::size_t limit) {
  // Without blocking: a FIFO opened for reading would wait for a writer for ever.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(errno_text());
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(errno_text());
  if (S_ISDIR(info.st_mode)) return fail(errno_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  const std::string too_large = "larger than " + std::to_string(limit) + " bytes";
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return fail(too_large);
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    if (n == 0) break;
    // Files of the kernel report no size, and a file may grow while it is read.
    if (content.size() + static_cast<std::size_t>(n) > limit) return fail(too_large);
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

Result<void> replace_file(const fs::path& target, std::string_view content) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = replacement_pattern(target);
    Fd file(::mkostemp(temp.data(), O_CLOEXEC));
    if (file.get() < 0) return fail(errno_text());
    // Locked until it has its name, so that a start meanwhile does not take it for a leftover.
    ::flock(file.get(), LOCK_EX);
    struct stat own {
    }, named{};
    if (::fstat(file.get(), &own) != 0 || ::lstat(temp.c_str(), &named) != 0 ||
        !same_file(own, named)) {
      // Taken for a leftover between its creation and the lock: start again under a new name.
      if (attempt < 2) continue;
      return fail("the temporary file " + temp + " was removed while it was written");
    }
    auto done = write_all(file.get(), content);
    if (done && ::fsync(file.get()) != 0) done = fail(errno_text());
    if (done && ::rename(temp.c_str(), target.c_str()) != 0) done = fail(errno_text());
    if (!done) ::unlink(temp.c_str());
    return done;
  }
}

void remove_interrupted_replacements(const fs::path& target) {
  const std::string target_name = target.filename().string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const fs::path path = entry.path();
    if (!is_replacement_of(path.filename().string(), target_name)) continue;
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) continue;
    struct stat info {
    }, named{};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // A writer holds the lock until the file has taken its name.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::lstat(path.c_str(), &named) == 0 && same_file(info, named)) ::unlink(path.c_str());
  }
}

}  // namespace shell::files
