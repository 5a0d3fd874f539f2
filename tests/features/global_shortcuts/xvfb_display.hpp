// An Xvfb server of the test's own on a free display number, for tests of X11 features.
// Skips the test when Xvfb is not installed, except under CI (CI=true), where that fails.
#pragma once

#include <sys/types.h>

#include <string>

namespace halcyra::testing {

class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool running() const { return pid_ > 0; }
  // ":N"
  const std::string& name() const { return name_; }
  // Sets DISPLAY to this server for the test process (and the programs it runs).
  void export_display() const;
  // Runs `xdotool key KEYS` against this display; true when xdotool succeeded.
  bool press(const std::string& keys) const;

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// In a test body: starts the server or returns (skipping, or failing under CI).
#define HALCYRA_REQUIRE_XVFB(var)                                                 \
  ::halcyra::testing::XvfbDisplay var;                                            \
  if (!var.running()) {                                                           \
    if (::halcyra::testing::running_under_ci()) FAIL() << "Xvfb could not start"; \
    GTEST_SKIP() << "Xvfb is not installed";                                      \
  }

bool running_under_ci();

}  // namespace halcyra::testing
