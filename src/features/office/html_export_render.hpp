// The HTML an export is given, rendered by a headless Chromium-family browser with no access to
// the user's files: the browser starts on a page of nothing (about:blank), the HTML is set as
// that page's document over DevTools, so it has an opaque origin that may load no file:// URL
// (an <iframe>, <img>, <link> or fetch of a local file shows nothing), and the PDF or the PNG
// comes back over the same link. The browser speaks DevTools over a pipe of its own (no port
// any other process could reach); its profile, its temporary folder (TMPDIR, where it makes its
// "org.chromium.Chromium.*" socket) and its settings (HOME, XDG_*) lie in the export's private
// run folder (platform::ChildRunFolder: short enough for that socket wherever the user's
// temporary folder lies), which goes with the run, and with the next start after a kill. A
// browser that stops before it answers is told by its reason first (start_failure_text).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/exit.hpp"
#include "platform/process/child_folder.hpp"

namespace halcyra::office {

enum class HtmlRenderKind { Pdf, Png };

// The PNG's page: 794 pixels wide (A4 at 96 dpi), tall enough for a long document.
inline constexpr int kRenderWidth = 794;
inline constexpr int kRenderHeight = 30000;

struct HtmlRender {
  std::optional<std::string> bytes;  // the PDF or PNG, when the render went through
  std::optional<std::string> start_error;  // the system's text when the browser did not start
  std::string error;  // what failed otherwise
  bool timed_out = false;  // the whole run went past its time limit
  // For a run past its time limit, what the browser said (browser_cdp::hung_browser_output_text:
  // "" or "。浏览器的输出：" and its words).
  std::string browser_said;
  bool stopped = false;    // the back end's end came first
};

// The export browser's command line (argv[0] is the browser): headless, DevTools over its pipe
// and no port, crash reporting off; "--no-sandbox" only when running as root, where Chromium
// refuses to start with the sandbox.
std::vector<std::string> export_browser_argv(const std::filesystem::path& browser,
                                             const std::filesystem::path& profile, bool as_root);

// One render in a browser run of its own whose files lie in `run`, the browser's whole tree
// ended before it answers. At most `time_limit` in all; the stop ends it at once.
HtmlRender render_html(const std::filesystem::path& browser, const platform::ChildRunFolder& run,
                       std::string_view html, HtmlRenderKind kind,
                       std::chrono::milliseconds time_limit, const app::ExitStop& stop);

}  // namespace halcyra::office
