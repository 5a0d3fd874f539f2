// The native dialogs tell the user's cancel from a dialog that could not be shown: zenity
// exits 1 for both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/process/child_process.hpp"
#include "platform/desktop/dialogs.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"

namespace halcyra::platform {
namespace {

namespace fs = std::filesystem;

constexpr DialogFailureTexts kTexts{"no zenity", "failed: "};

// Sets a variable (or unsets it, for none) for the life of the object.
class EnvValue {
 public:
  EnvValue(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvValue() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What a file dialog answers: "cancel", "chosen", or "error: " and the failure's text.
std::string file_outcome() {
  try {
    return choose_files(FileDialog{}, kTexts).empty() ? "cancel" : "chosen";
  } catch (const util::Error& e) {
    return std::string("error: ") + e.what();
  }
}

// The same for a question: "cancel", "confirmed" or the failure.
std::string question_outcome() {
  try {
    MessageDialog dialog;
    dialog.text = "Sure?";
    dialog.cancel_label = "No";
    return show_message(dialog, kTexts) ? "confirmed" : "cancel";
  } catch (const util::Error& e) {
    return std::string("error: ") + e.what();
  }
}

// Both kinds of dialog, which must agree.
std::string outcome_of_both() {
  std::string files = file_outcome();
  EXPECT_EQ(files, question_outcome());
  return files;
}

TEST(Dialogs, AFailedDialogIsNoCancel) {
  testing::TempDir dir;
  EnvValue path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  EnvValue wayland("WAYLAND_DISPLAY", std::nullopt);
  auto stand_in = [&](const std::string& body) {
    std::ofstream(dir.path() / "zenity") << "#!/bin/sh\n" << body;
    fs::permissions(dir.path() / "zenity", fs::perms::owner_all);
  };
  struct Case {
    std::optional<std::string> display;
    std::string zenity;
    std::string outcome;
  };
  const std::string gtk = "(zenity:7): Gtk-WARNING **: 10:00:00.000: cannot open display: :9";
  const Case cases[] = {
      // The user's cancel, with or without GLib's chatter on standard error.
      {":9", "exit 1\n", "cancel"},
      {":9", "echo '(zenity:7): dconf-WARNING **: failed to commit changes' >&2\nexit 1\n",
       "cancel"},
      // GTK could not reach the display: the same exit code, its complaint on standard error.
      {":9", "echo 'noise' >&2\necho '" + gtk + "' >&2\nexit 1\n", "error: failed: " + gtk},
      // No display at all: zenity is not even started.
      {std::nullopt, "exit 1\n", "error: failed: no display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"", "exit 1\n", "error: failed: no display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
      // zenity's own failure.
      {":9", "echo 'bad option' >&2\nexit 255\n", "error: failed: bad option"},
  };
  for (const Case& c : cases) {
    EnvValue display("DISPLAY", c.display);
    stand_in(c.zenity);
    EXPECT_EQ(outcome_of_both(), c.outcome) << c.zenity;
  }

  // The pickers that never fail answer the failure as no choice, with its reason.
  EnvValue display("DISPLAY", ":9");
  stand_in("echo '" + gtk + "' >&2\nexit 1\n");
  PickerOutcome picked = pick_files(FileDialog{});
  EXPECT_TRUE(picked.paths.empty());
  ASSERT_TRUE(picked.failure);
  EXPECT_NE(picked.failure->find("cannot open display"), std::string::npos) << *picked.failure;
  stand_in("exit 1\n");
  picked = pick_files(FileDialog{});
  EXPECT_TRUE(picked.paths.empty());
  EXPECT_FALSE(picked.failure);
}

// The real zenity on a display nobody serves.
TEST(Dialogs, RealZenityWithoutItsDisplayFails) {
  ASSERT_TRUE(find_on_path("zenity")) << "zenity is not on PATH: run scripts/install-deps";
  EnvValue display("DISPLAY", ":9997");
  EnvValue wayland("WAYLAND_DISPLAY", std::nullopt);
  for (const std::string& outcome : {file_outcome(), question_outcome()}) {
    EXPECT_TRUE(outcome.starts_with("error: failed: ")) << outcome;
    EXPECT_NE(outcome.find("cannot open display"), std::string::npos) << outcome;
  }
}

}  // namespace
}  // namespace halcyra::platform
