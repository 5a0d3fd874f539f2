// The HTML an export is given, rendered by a headless Chromium-family browser with no access to
// the user's files: the browser starts on a page of nothing (about:blank), the HTML is set as
// that page's document over DevTools, so it has an opaque origin that may load no file:// URL
// (an <iframe>, <img>, <link> or fetch of a local file shows nothing), and the PDF or the PNG
// comes back over the same link. The browser listens for DevTools on a loopback port the system
// picks (never a fixed one another user could hold first), found in its own error output; its
// profile and its temporary folder (TMPDIR, where it makes its "org.chromium.Chromium.*" files)
// lie in the export's run folder, which goes with the run, and with the next start after a kill.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/exit.hpp"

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
  bool stopped = false;    // the back end's end came first
};

// One render in a browser run of its own whose files lie in `run` (a folder of the run's own),
// the browser's whole tree ended before it answers. At most `time_limit` in all; the stop ends
// it at once.
HtmlRender render_html(const std::filesystem::path& browser, const std::filesystem::path& run,
                       std::string_view html, HtmlRenderKind kind,
                       std::chrono::milliseconds time_limit, const app::ExitStop& stop);

}  // namespace halcyra::office
