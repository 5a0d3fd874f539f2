#include "platform/desktop/dialogs.hpp"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string_view>

#include "platform/process/child_process.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::platform {

namespace {

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// GTK's complaint when it cannot reach the display, the line that says so; none otherwise.
std::optional<std::string> display_failure(const std::string& stderr_text) {
  for (std::string_view line : util::split(stderr_text, '\n'))
    if (line.find("cannot open display") != std::string::npos)
      return std::string(util::trim_unicode(line));
  return std::nullopt;
}

// Runs zenity: its output without trailing line ends, or none when the user cancelled.
// zenity's exit code 1 means a cancel and also a dialog GTK could not show, so a missing
// display is found before the run and GTK's complaint about it after; both throw.
std::optional<std::string> run_zenity(const std::vector<std::string>& arguments,
                                      const DialogFailureTexts& texts) {
  if (!has_display())
    throw util::Error(std::string(texts.failed_prefix) +
                      "no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
  std::vector<std::string> argv{"zenity"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  CaptureResult result = run_capture(argv);
  std::string out = std::move(result.stdout_text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (result.exit_code == 0) return out;
  if (result.exit_code == 1) {
    std::optional<std::string> failure = display_failure(result.stderr_text);
    if (!failure) return std::nullopt;
    throw util::Error(std::string(texts.failed_prefix) + *failure);
  }
  if (!find_on_path("zenity")) throw util::Error(std::string(texts.unavailable));
  throw util::Error(std::string(texts.failed_prefix) +
                    std::string(util::trim_unicode(result.stderr_text)));
}

}  // namespace

std::vector<std::string> choose_files(const FileDialog& dialog, const DialogFailureTexts& texts) {
  std::vector<std::string> arguments{"--file-selection"};
  if (dialog.title) arguments.push_back("--title=" + *dialog.title);
  if (dialog.default_path) arguments.push_back("--filename=" + *dialog.default_path);
  for (const FileFilter& filter : dialog.filters) {
    std::string text = filter.name + " |";
    for (const auto& extension : filter.extensions) text += " *." + extension;
    arguments.push_back("--file-filter=" + text);
  }
  if (dialog.save) {
    arguments.push_back("--save");
  } else {
    if (dialog.directory) arguments.push_back("--directory");
    if (dialog.multiple) {
      arguments.push_back("--multiple");
      arguments.push_back("--separator=\n");
    }
  }

  std::optional<std::string> chosen = run_zenity(arguments, texts);
  if (!chosen || chosen->empty()) return {};
  if (!dialog.multiple || dialog.save) return {std::move(*chosen)};
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start <= chosen->size()) {
    std::size_t end = chosen->find('\n', start);
    if (end == std::string::npos) end = chosen->size();
    if (end > start) paths.push_back(chosen->substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

PickerOutcome pick_files(const FileDialog& dialog) {
  static constexpr DialogFailureTexts kReasons{
      "no dialog can be shown: zenity was not found on PATH", "no dialog could be shown: "};
  try {
    return {choose_files(dialog, kReasons), std::nullopt};
  } catch (const std::bad_alloc&) {
    throw;  // no reason of the dialog's: the caller answers it as the allocation it is
  } catch (const std::length_error&) {
    throw;
  } catch (const std::exception& e) {
    return {{}, std::string(e.what())};
  }
}

bool show_message(const MessageDialog& dialog, const DialogFailureTexts& texts) {
  std::vector<std::string> arguments;
  if (dialog.cancel_label.empty()) {
    arguments.push_back(dialog.kind == "error"     ? "--error"
                        : dialog.kind == "warning" ? "--warning"
                                                   : "--info");
  } else {
    arguments = {"--question", "--cancel-label=" + dialog.cancel_label};
  }
  arguments.push_back("--ok-label=" + dialog.ok_label);
  arguments.push_back("--text=" + dialog.text);
  if (dialog.title) arguments.push_back("--title=" + *dialog.title);
  return run_zenity(arguments, texts).has_value();
}

}  // namespace halcyra::platform
