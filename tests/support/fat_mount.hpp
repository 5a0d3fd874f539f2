// A FAT file system for a test (an image made by mkfs.vfat, mounted through the FUSE driver
// fusefat): no unnamed files, hard links, rename that replaces nothing, permission bits or
// extended attributes. Needs root, /dev/fuse and both programs; mounted() says whether it could.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace halcyra::testing {

// Mounted at DIR/fat for the object's life.
class FatMount {
 public:
  explicit FatMount(const std::filesystem::path& dir) : image_(dir / "fat.img"), at_(dir / "fat") {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0 || !on_path("mkfs.vfat") ||
        !on_path("fusefat"))
      return;
    std::filesystem::create_directories(at_);
    const std::string make = "truncate -s 32M '" + image_.string() + "' && mkfs.vfat '" +
                             image_.string() + "' >/dev/null 2>&1";
    const std::string mount = "fusefat -o rw+ '" + image_.string() + "' '" + at_.string() +
                              "' >/dev/null 2>&1";
    mounted_ = std::system(make.c_str()) == 0 && std::system(mount.c_str()) == 0 &&
               std::system(("mountpoint -q '" + at_.string() + "'").c_str()) == 0;
  }
  ~FatMount() {
    if (mounted_) std::system(("umount '" + at_.string() + "' 2>/dev/null").c_str());
  }
  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return at_; }

 private:
  static bool on_path(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::filesystem::path image_, at_;
  bool mounted_ = false;
};

}  // namespace halcyra::testing
