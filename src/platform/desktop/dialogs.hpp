// The native dialogs: zenity, found on PATH, stands in for them on Linux. Each call waits
// until the user answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::platform {

// The texts a dialog that could not be shown fails with (util::Error); each caller keeps its
// own. A dialog that cannot be shown is never taken for the user's cancel: no display
// (neither DISPLAY nor WAYLAND_DISPLAY set), GTK unable to open it, or zenity failing.
struct DialogFailureTexts {
  std::string_view unavailable;    // zenity is not on PATH
  std::string_view failed_prefix;  // followed by the reason: no display, or zenity's complaint
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialog {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  bool directory = false;  // choose folders (open only)
  bool multiple = false;   // several choices (open only)
  bool save = false;       // a save dialog
};

// The chosen paths: one for a single choice, as many as chosen for a multiple one; none when
// the user cancelled or chose nothing.
std::vector<std::string> choose_files(const FileDialog& dialog, const DialogFailureTexts& texts);

// A picker that never fails: the chosen paths as choose_files gives them, or none together
// with the reason when no dialog could be shown (zenity missing, no display, zenity failing),
// for callers that answer that case as a cancelled choice and log the reason. A failed
// allocation is no reason of the dialog's: it is thrown, so the caller answers it as such.
struct PickerOutcome {
  std::vector<std::string> paths;
  std::optional<std::string> failure;
};
PickerOutcome pick_files(const FileDialog& dialog);

struct MessageDialog {
  std::string text;
  std::optional<std::string> title;
  std::string kind = "info";  // "info", "warning" or "error" for a dialog without cancel
  std::string ok_label = "Ok";
  std::string cancel_label;  // empty: no cancel button
};

// Shows the message; true when the user confirmed, false when they cancelled or closed it.
bool show_message(const MessageDialog& dialog, const DialogFailureTexts& texts);

}  // namespace halcyra::platform
