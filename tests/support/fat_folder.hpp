#pragma once
// A FAT file system of its own, as on a USB stick or an SD card: a small image made with
// mkfs.vfat and mounted with fusefat, unmounted and removed at the end. Like SMB shares without
// Unix extensions and many FUSE file systems it has no hard links, no renames that refuse to
// replace, no anonymous files and no symbolic links, and its names ignore case.
#include <filesystem>
#include <memory>

#include "support/process.hpp"

namespace test {

class FatFolder {
 public:
  // Throws a std::runtime_error with the tools' own words when the file system cannot be made
  // or mounted: a test that needs it fails, it is never skipped.
  FatFolder();
  ~FatFolder();
  FatFolder(const FatFolder&) = delete;
  FatFolder& operator=(const FatFolder&) = delete;

  // The mounted file system's root.
  const std::filesystem::path& path() const { return mount_; }

 private:
  void unmount();

  std::filesystem::path root_, mount_;
  std::unique_ptr<Child> daemon_;
};

}  // namespace test
