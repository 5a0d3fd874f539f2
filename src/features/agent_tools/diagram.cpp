#include "features/agent_tools/diagram.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <system_error>

#include "features/browser_cdp/endpoint.hpp"
#include "json/json.hpp"
#include "platform/process/child_folder.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/files_scratch.hpp"

namespace halcyra::agent_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 19> kDiagramKeywords = {
    "graph",        "flowchart", "sequencediagram", "pie",          "classdiagram",
    "statediagram", "erdiagram", "journey",         "gantt",        "gitgraph",
    "mindmap",      "timeline",  "zenuml",          "sankey-beta",  "xychart-beta",
    "block-beta",   "packet-beta", "kanban",        "architecture-beta"};

bool opens_with_keyword(std::string_view source) {
  std::string_view trimmed = util::trim_unicode(source);
  std::string_view first = trimmed.substr(0, trimmed.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string line = util::unicode_lower(util::trim_unicode(first));
  for (std::string_view keyword : kDiagramKeywords)
    if (std::string_view(line).starts_with(keyword)) return true;
  return false;
}

// The renderer: the working folder's electron or own node_modules, else "mmdc" on PATH.
std::string mermaid_program() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    for (const fs::path& candidate : {cwd / "electron" / "node_modules" / ".bin" / "mmdc",
                                      cwd / "node_modules" / ".bin" / "mmdc"}) {
      std::error_code exists_ec;
      if (fs::exists(candidate, exists_ec)) return candidate.string();
    }
  }
  return "mmdc";
}

// What the renderer said, its reason first: puppeteer reports a browser that would not start
// as "Failed to launch the browser process!", the browser's own words, a troubleshooting link
// and its own stack; the browser's words lead, and the stack's "at …" lines are left out.
std::string said(const platform::ChildResult& child) {
  const std::string output = child.stdout_bytes + "\n" + child.stderr_bytes;
  std::string browser;
  constexpr std::string_view kLaunch = "Failed to launch the browser process";
  if (std::size_t at = output.find(kLaunch); at != std::string::npos) {
    std::size_t from = output.find('\n', at);
    std::size_t to = output.find("TROUBLESHOOTING", from == std::string::npos ? at : from);
    if (from != std::string::npos)
      browser = output.substr(from + 1, (to == std::string::npos ? output.size() : to) - from - 1);
  }
  std::string rest;
  for (std::string_view line : util::split(output, '\n')) {
    std::string_view trimmed = util::trim_unicode(line);
    if (trimmed.starts_with("at ") || trimmed.starts_with("TROUBLESHOOTING")) continue;
    rest.append(line);
    rest.push_back('\n');
  }
  std::string text = platform::start_failure_text(browser);
  const std::string others = platform::start_failure_text(rest, platform::kStartFailureLimit -
                                                                    std::min(text.size(), platform::kStartFailureLimit));
  if (!others.empty() && others != text) text += (text.empty() ? "" : "\n") + others;
  if (text.empty())
    text = "the renderer exited silently (exit code " + std::to_string(child.exit_code) + ")";
  return text;
}

// The browser's launcher, which puppeteer starts as a group of its own: it runs the browser with
// its error output sent to kBrowserLog, a named pipe in the run folder that the back end drains
// (puppeteer, speaking DevTools over a pipe, reads none of it and reports only the pipe's break)
// and, once the browser itself has ended, writes its exit code beside it (kBrowserExit), ends what
// it left in its group (a background process that holds the DevTools pipe would keep puppeteer
// waiting for it until the renderer's time limit), then answers the browser's exit code. Only a
// launcher that leads its group signals it.
constexpr std::string_view kBrowserLauncher =
    "#!/bin/sh\n"
    "dir=${0%/*}\n"
    "\"$HALCYRA_DIAGRAM_BROWSER\" \"$@\" 2>>\"$dir/browser.log\"\n"
    "code=$?\n"
    "echo \"$code\" > \"$dir/browser.exit\"\n"
    "read -r _ _ _ _ group _ < /proc/$$/stat\n"
    "if [ \"$group\" = \"$$\" ]; then trap '' TERM; kill -TERM 0 2>/dev/null; fi\n"
    "exit $code\n";
constexpr const char* kBrowserLog = "browser.log";
constexpr const char* kBrowserExit = "browser.exit";
// The most of the browser's error output kept, however much it writes: past it, its reason lines
// and its newest lines (platform::OutputDrain::kOutputReasons), so a browser that floods its
// output fills neither the disk nor the memory and is still told by its reason.
constexpr std::size_t kMostBrowserLogKept = std::size_t{64} << 10;

// The browser's error output, kept within kMostBrowserLogKept while the renderer runs: kBrowserLog
// made a named pipe in the run folder, held open for reading and writing (so the launcher's open
// never waits and its end never ends the drain) and drained until finish(). Empty (and the
// launcher not used) where the pipe cannot be made.
class BrowserLog {
 public:
  explicit BrowserLog(const platform::ChildRunFolder& run) {
    if (::mkfifoat(run.fd(), kBrowserLog, 0600) != 0) return;
    const int fd = ::openat(run.fd(), kBrowserLog, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    drain_.emplace(-1, fd, kMostBrowserLogKept, platform::OutputDrain::kOutputReasons);
  }
  bool open() const { return drain_.has_value(); }
  // What the browser wrote, once the renderer has ended: its reasons and its newest lines.
  std::string finish() {
    if (!drain_) return {};
    drain_->finish();
    drain_->wait();
    return drain_->take().second;
  }

 private:
  std::optional<platform::OutputDrain> drain_;
};

// What the launcher reports of the browser: how it ended, when it ended with a failure, with
// its own words; its words alone when it had not ended (it hung, or went with its group);
// empty when it ended well or said nothing, and for a browser started without the launcher.
struct BrowserReport {
  std::string text;
  bool failed = false;  // it exited with a failure code before the renderer ended
};

BrowserReport browser_report(const fs::path& run, const std::string& log) {
  BrowserReport report;
  std::optional<int> code;
  try {
    std::string ended = util::read_file(run / kBrowserExit, 64);
    code = std::stoi(ended);
  } catch (const std::exception&) {
  }
  if (code && *code == 0) return report;
  if (code) {
    report.failed = true;
    const std::string words = platform::start_failure_text(log);
    report.text = words.empty()
                      ? "the browser exited silently (exit code " + std::to_string(*code) + ")"
                      : "the browser exited (exit code " + std::to_string(*code) + "): " + words;
    return report;
  }
  const std::string words = platform::start_failure_text(log);
  if (!words.empty()) report.text = "the browser said: " + words;
  return report;
}

// Whether programs may be run from the folder (its file system is not mounted noexec).
bool runs_programs(const fs::path& folder) {
  struct statvfs info {};
  return ::statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_NOEXEC) == 0;
}

}  // namespace

std::string mermaid_browser_config(const fs::path& browser, const fs::path& profile, uid_t euid) {
  json::Json config = json::Json::object();
  config["executablePath"] = util::path_text(browser);
  json::Json args = json::Json::array();
  // The browser refuses to start as root with its sandbox on; anyone else keeps it (and the
  // zygote, which the sandbox needs).
  if (euid == 0) {
    args.push_back("--no-sandbox");
    args.push_back("--disable-setuid-sandbox");
  }
  for (const char* arg :
       {"--disable-dev-shm-usage", "--disable-accelerated-2d-canvas", "--no-first-run"})
    args.push_back(arg);
  if (euid == 0) args.push_back("--no-zygote");
  for (const char* arg : {"--disable-gpu", "--headless"}) args.push_back(arg);
  config["args"] = std::move(args);
  config["waitUntil"] = "networkidle0";
  config["timeout"] = 30000;
  // DevTools over the child's own descriptors: no port any other process could reach.
  config["pipe"] = true;
  // The profile inside the run, not one of puppeteer's under the temporary folder.
  config["userDataDir"] = util::path_text(profile);
  return json::dump(config);
}

const std::vector<fs::path>& default_browser_install_paths() {
  static const std::vector<fs::path> paths = {
      "/usr/bin/chromium",          "/usr/lib/chromium/chromium",
      "/usr/bin/chromium-browser",  "/snap/bin/chromium",
      "/usr/bin/google-chrome",     "/usr/bin/google-chrome-stable",
      "/opt/google/chrome/chrome",  "/usr/bin/microsoft-edge",
      "/usr/bin/microsoft-edge-stable", "/opt/microsoft/msedge/msedge"};
  return paths;
}

std::optional<fs::path> find_chromium_browser(const std::vector<fs::path>& install_paths) {
  return browser_cdp::find_browser_in({"chromium", "google-chrome", "microsoft-edge"},
                                      install_paths);
}

MermaidRenderResult render_mermaid_svg(std::string_view content,
                                       std::chrono::milliseconds time_limit) {
  auto fail = [](std::string text) { return MermaidRenderResult{std::nullopt, std::move(text)}; };
  if (util::trim_unicode(content).empty() || !opens_with_keyword(content))
    return fail("Invalid diagram code");

  MermaidRenderResult result = [&]() -> MermaidRenderResult {
    // Found before anything is written: the config names the browser.
    auto browser = find_chromium_browser();
    if (!browser)
      return fail("Mermaid CLI failed: no Chromium-family browser found (chromium, google-chrome "
                  "or microsoft-edge on PATH or in its usual install folder)");
    // The diagram's source, its picture, the renderer's config, temporary files, settings and
    // browser profile all stay inside a run folder of its own, short enough for the browser's
    // sockets, which goes with the call (and, after a kill, with the next start).
    std::optional<platform::ChildRunFolder> run;
    platform::ChildOptions options;
    fs::path profile;
    try {
      run.emplace("md");
      run->give_settings(options);
      profile = run->profile();
    } catch (const util::FileError& e) {
      return fail(std::string("Failed to create temp directory: ") + e.what());
    }
    const fs::path input = run->path() / "diagram.mmd";
    const fs::path output = run->path() / "diagram.svg";
    const fs::path config = run->path() / "puppeteer.json";
    try {
      util::write_file(input, content);
    } catch (const util::Error& e) {
      return fail(std::string("Failed to write temp file: ") + e.what());
    }
    // The browser is started through the launcher where the run folder can hold a program and
    // the pipe its error output goes through.
    fs::path started = *browser;
    std::optional<BrowserLog> browser_log;
    if (runs_programs(run->path())) browser_log.emplace(*run);
    if (browser_log && browser_log->open()) {
      const fs::path launcher = run->path() / "browser";
      try {
        util::write_file(launcher, kBrowserLauncher);
        if (::chmod(launcher.c_str(), 0700) == 0) started = launcher;
      } catch (const util::Error&) {
      }
      options.env.emplace_back("HALCYRA_DIAGRAM_BROWSER", browser->string());
    }
    try {
      util::write_file(config, mermaid_browser_config(started, profile, ::geteuid()));
    } catch (const util::Error& e) {
      return fail(std::string("Failed to write puppeteer config: ") + e.what());
    }
    options.argv = {mermaid_program(), "-i", input.string(), "-o", output.string(),
                    "-b", "transparent", "-p", config.string()};
    options.env.emplace_back("PUPPETEER_EXECUTABLE_PATH", browser->string());
    options.env.emplace_back("PUPPETEER_SKIP_CHROMIUM_DOWNLOAD", "true");
    options.group = platform::ChildOptions::Group::NewGroup;
    options.keep_reasons_past_limit = true;
    options.output_limit = platform::kReasonsOutputLimit;
    platform::ChildResult child;
    try {
      child = platform::run_child_to_end(options, std::nullopt, time_limit);
    } catch (const std::system_error& e) {
      return fail(std::string("Mermaid CLI failed: ") + e.what());
    }
    const std::string browser_wrote = browser_log ? browser_log->finish() : std::string();
    // A browser that failed or hung is told by its own words, not by the renderer's report of
    // the DevTools pipe's break or its progress lines.
    if (child.timed_out) {
      const BrowserReport browser_said = browser_report(run->path(), browser_wrote);
      return fail(
          "Mermaid CLI failed: timed out after " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()) +
          " s, the renderer was stopped\n" +
          (browser_said.text.empty() ? said(child) : browser_said.text));
    }
    if (child.exit_code != 0) {
      const BrowserReport browser_said = browser_report(run->path(), browser_wrote);
      return fail("Mermaid CLI failed: exit code: " + std::to_string(child.exit_code) + "\n" +
                  (browser_said.failed ? browser_said.text : said(child)));
    }
    if (!util::path_exists(output)) return fail("Output file was not created by mmdc");
    try {
      std::string svg = util::read_file(output);
      if (!util::is_valid_utf8(svg))
        return fail("Failed to read svg: stream did not contain valid UTF-8");
      return {std::move(svg), ""};
    } catch (const util::Error& e) {
      return fail(std::string("Failed to read svg: ") + e.what());
    }
  }();

  return result;
}

AgentCreateDiagramResponse diagram_fallback(const std::string& error) {
  AgentCreateDiagramData data;
  data.error = error;
  data.fallback = true;
  return {true, std::move(data), "Diagram generation failed: " + error};
}

AgentCreateDiagramResponse diagram_success(std::string svg) {
  AgentCreateDiagramData data;
  data.format = "svg";
  data.size = svg.size();
  std::string message = "Diagram generated successfully (" + std::to_string(svg.size()) + " bytes)";
  data.content = std::move(svg);
  return {true, std::move(data), std::move(message)};
}

AgentCreateDiagramResponse create_diagram(const AgentCreateDiagramRequest& request) {
  if (util::trim_unicode(request.content).empty())
    return {false, std::nullopt, "Content is required and cannot be empty"};
  std::string type =
      util::trim_unicode(request.diagramType).empty() ? "mermaid" : request.diagramType;
  if (type != "mermaid") return diagram_fallback("Unsupported diagram type: " + type);
  MermaidRenderResult rendered = render_mermaid_svg(request.content);
  if (!rendered.svg) return diagram_fallback(rendered.error);
  return diagram_success(std::move(*rendered.svg));
}

}  // namespace halcyra::agent_tools
