// A stand-in for the native dialogs: a zenity script first on PATH that prints the path in
// DIALOG_CHOICE, or exits 1 (cancel) when that is empty; it records its arguments. With
// DIALOG_FAILURE set it fails as GTK does without its display: that text on standard error,
// exit code 1.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace halcyra::testing {

// The dialogs refuse to run without a display, so a stand-in for zenity needs one named: this
// names one for its life while none is (nothing ever opens it).
class StandInDisplay {
 public:
  StandInDisplay() {
    const char* display = std::getenv("DISPLAY");
    named_ = !display || !*display;
    if (named_) ::setenv("DISPLAY", ":stand-in", 1);
  }
  ~StandInDisplay() {
    if (named_) ::unsetenv("DISPLAY");
  }
  StandInDisplay(const StandInDisplay&) = delete;
  StandInDisplay& operator=(const StandInDisplay&) = delete;

 private:
  bool named_ = false;
};

class StubDialog {
 public:
  explicit StubDialog(const std::filesystem::path& dir) : dir_(dir / "bin") {
    std::filesystem::create_directories(dir_);
    auto script = dir_ / "zenity";
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                             "[ -z \"$DIALOG_FAILURE\" ] || { echo \"$DIALOG_FAILURE\" >&2; exit 1; }\n"
                             "[ -n \"$DIALOG_CHOICE\" ] || exit 1\n"
                             "printf '%s\\n' \"$DIALOG_CHOICE\"\n";
    ::chmod(script.c_str(), 0755);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    cancel();
  }
  ~StubDialog() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("DIALOG_CHOICE");
    ::unsetenv("DIALOG_FAILURE");
  }
  void choose(const std::string& path) { ::setenv("DIALOG_CHOICE", path.c_str(), 1); }
  void cancel() { ::setenv("DIALOG_CHOICE", "", 1); }
  // From now on every dialog fails with this text (empty: dialogs work again).
  void fail(const std::string& text) { ::setenv("DIALOG_FAILURE", text.c_str(), 1); }
  // The arguments of the last call, one a line.
  std::string args() {
    std::ifstream in(dir_ / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path dir_;
  std::string old_path_;
  StandInDisplay display_;
};

}  // namespace halcyra::testing
