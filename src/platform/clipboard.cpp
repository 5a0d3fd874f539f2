#include "platform/clipboard.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/child_process.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::platform {

namespace {

// An owner that does not answer must not hold the caller up for long.
constexpr std::chrono::milliseconds kReadLimit{3000};

// xclip, when there is a display to run it on; `doing` is "read" or "written".
std::filesystem::path xclip_for(const char* doing) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display)
    throw util::Error(std::string("The clipboard cannot be ") + doing +
                      ": there is no X display (DISPLAY is not set)");
  auto xclip = find_on_path("xclip");
  if (!xclip) throw util::Error(std::string("The clipboard cannot be ") + doing + ": xclip is not installed");
  return *xclip;
}

// Runs xclip on the CLIPBOARD selection; answers its output when it succeeded.
std::optional<std::string> run_xclip(const std::string& target) {
  const char* display = std::getenv("DISPLAY");
  auto xclip = xclip_for("read");
  ChildOptions options;
  options.argv = {xclip.string(), "-selection", "clipboard", "-o", "-t", target};
  ChildResult result;
  try {
    result = run_child_to_end(options, std::nullopt, kReadLimit);
  } catch (const std::system_error& failure) {
    throw util::Error(std::string("The clipboard cannot be read: ") + failure.what());
  }
  if (result.exit_code == 0 && !result.timed_out) return std::move(result.stdout_bytes);
  if (result.stderr_bytes.find("Can't open display") != std::string::npos)
    throw util::Error("The clipboard cannot be read: the X display " + std::string(display) +
                      " does not answer");
  return std::nullopt;
}

bool offers(const std::vector<std::string>& targets, const std::string& target) {
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

// "file:///a/b%20c" and "file://localhost/a" give the local path; other URIs none.
std::optional<std::string> local_path_of_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  if (uri.substr(0, 9) == "localhost") uri.remove_prefix(9);
  if (uri.empty() || uri.front() != '/') return std::nullopt;  // another machine's file
  std::string path = util::percent_decode(uri);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace

std::vector<std::string> clipboard_targets() {
  std::vector<std::string> out;
  auto text = run_xclip("TARGETS");
  if (!text) return out;
  for (auto line : util::split(*text, '\n')) {
    auto name = util::trim_unicode(line);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

std::optional<std::string> read_clipboard_target(const std::string& target) {
  return run_xclip(target);
}

std::vector<std::string> clipboard_file_list() { return clipboard_file_list(clipboard_targets()); }

std::vector<std::string> clipboard_file_list(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  auto add = [&out](std::string path) {
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  if (offers(targets, "text/uri-list")) {
    if (auto list = run_xclip("text/uri-list")) {
      for (auto line : util::split(*list, '\n')) {
        auto uri = util::trim_unicode(line);
        if (uri.empty() || uri.front() == '#') continue;
        if (auto path = local_path_of_uri(uri)) add(std::move(*path));
      }
    }
  }
  // GNOME file managers: a first line "copy" or "cut", then one URI a line.
  if (offers(targets, "x-special/gnome-copied-files")) {
    if (auto list = run_xclip("x-special/gnome-copied-files")) {
      for (auto line : util::split(*list, '\n')) {
        auto uri = util::trim_unicode(line);
        if (auto path = local_path_of_uri(uri)) add(std::move(*path));
      }
    }
  }
  return out;
}

std::optional<std::string> clipboard_png() { return clipboard_png(clipboard_targets()); }

std::optional<std::string> clipboard_png(const std::vector<std::string>& targets) {
  if (!offers(targets, "image/png")) return std::nullopt;
  auto bytes = run_xclip("image/png");
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

std::optional<std::string> clipboard_text() {
  // Some owners (xclip among them) answer any target with their one content, so what they
  // offer decides. TARGETS and the usual text target are asked for at the same time: one
  // round trip's wait instead of two.
  auto offered = std::async(std::launch::async, [] { return clipboard_targets(); });
  auto utf8 = run_xclip("UTF8_STRING");
  auto targets = offered.get();
  if (utf8 && offers(targets, "UTF8_STRING")) return utf8;
  if (offers(targets, "text/plain;charset=utf-8")) return run_xclip("text/plain;charset=utf-8");
  return std::nullopt;
}

std::optional<std::string> clipboard_text(const std::vector<std::string>& targets) {
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
    if (!offers(targets, target)) continue;
    if (auto text = run_xclip(target)) return text;
  }
  return std::nullopt;
}

void write_clipboard(const std::string& target, const std::string& bytes) {
  auto xclip = xclip_for("written");
  ChildOptions options;
  options.argv = {xclip.string(), "-selection", "clipboard", "-i", "-t", target};
  // The copy that keeps serving the clipboard outlives the call: its output must not hold
  // pipes this call waits on.
  options.discard_output = true;
  ChildResult result;
  try {
    result = run_child_to_end(options, bytes, kReadLimit);
  } catch (const std::system_error& failure) {
    throw util::Error(std::string("The clipboard cannot be written: ") + failure.what());
  }
  if (result.timed_out || result.exit_code != 0)
    throw util::Error("The clipboard cannot be written: the X display " +
                      std::string(std::getenv("DISPLAY")) + " does not answer");
  // xclip's serving copy takes the clipboard a moment after the call returns: wait (briefly)
  // until the clipboard gives these bytes back, so a read right after the write sees them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    if (read_clipboard_target(target) == bytes) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace halcyra::platform
