#include "features/agent_tools/diagram.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <random>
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

constexpr std::int64_t kStaleMillis = 86'400'000;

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

std::string random_stem() {
  std::random_device device;
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(device() & 0xFF);
  std::string stem;
  util::hex_encode_bytes(bytes, stem);
  return stem;
}

// A name the renderer's calls give their files: 16 lowercase hexadecimal digits and ".mmd" or
// ".svg", or "puppeteer-", the digits and ".json".
bool is_render_file_name(std::string_view name) {
  if (name.starts_with("puppeteer-")) {
    name.remove_prefix(10);
    if (!name.ends_with(".json")) return false;
    name.remove_suffix(5);
  } else if (name.ends_with(".mmd") || name.ends_with(".svg")) {
    name.remove_suffix(4);
  } else {
    return false;
  }
  return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The renderer's own files more than a day old: what calls interrupted before their clean-up
// left. Looked at and removed by name inside the folder held open, a link never followed, and
// nothing but plain files of this user named as the calls name theirs.
void sweep_stale_files(int dir) {
  const std::int64_t now = util::unix_millis();
  util::UniqueFd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* stream = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
  if (!stream) return;
  (void)listed.release();  // the stream owns it now
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (!is_render_file_name(name)) continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    const std::int64_t modified =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (now - (modified < 0 ? now : modified) > kStaleMillis) stale.emplace_back(name);
  }
  ::closedir(stream);
  for (const std::string& name : stale) ::unlinkat(dir, name.c_str(), 0);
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

// What the renderer said, its reason first (its browser's fatal line, puppeteer's "Error:").
std::string said(const platform::ChildResult& child) {
  return platform::start_failure_text(child.stdout_bytes + "\n" + child.stderr_bytes);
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

util::OwnTemporaryFolder mermaid_scratch_dir() {
  return util::own_temporary_folder("quentaro/mermaid");
}

MermaidRenderResult render_mermaid_svg(std::string_view content,
                                       std::chrono::milliseconds time_limit) {
  auto fail = [](std::string text) { return MermaidRenderResult{std::nullopt, std::move(text)}; };
  if (util::trim_unicode(content).empty() || !opens_with_keyword(content))
    return fail("Invalid diagram code");

  util::OwnTemporaryFolder scratch;
  try {
    scratch = mermaid_scratch_dir();
  } catch (const util::FileError& e) {
    return fail(std::string("Failed to create temp directory: ") + e.what());
  }
  sweep_stale_files(scratch.fd.get());
  const fs::path& dir = scratch.path;

  std::string stem = random_stem();
  fs::path input = dir / (stem + ".mmd");
  fs::path output = dir / (stem + ".svg");
  fs::path config = dir / ("puppeteer-" + stem + ".json");

  MermaidRenderResult result = [&]() -> MermaidRenderResult {
    // Found before anything is written: the config names the browser.
    auto browser = find_chromium_browser();
    if (!browser)
      return fail("Mermaid CLI failed: no Chromium-family browser found (chromium, google-chrome "
                  "or microsoft-edge on PATH or in its usual install folder)");
    // The renderer's temporary files, settings and browser profile stay inside a run folder of
    // its own, short enough for the browser's sockets, and go with it.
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
    try {
      util::write_file(input, content);
    } catch (const util::Error& e) {
      return fail(std::string("Failed to write temp file: ") + e.what());
    }
    try {
      util::write_file(config, mermaid_browser_config(*browser, profile, ::geteuid()));
    } catch (const util::Error& e) {
      return fail(std::string("Failed to write puppeteer config: ") + e.what());
    }
    options.argv = {mermaid_program(), "-i", input.string(), "-o", output.string(),
                    "-b", "transparent", "-p", config.string()};
    options.env.emplace_back("PUPPETEER_EXECUTABLE_PATH", browser->string());
    options.env.emplace_back("PUPPETEER_SKIP_CHROMIUM_DOWNLOAD", "true");
    options.group = platform::ChildOptions::Group::NewGroup;
    platform::ChildResult child;
    try {
      child = platform::run_child_to_end(options, std::nullopt, time_limit);
    } catch (const std::system_error& e) {
      return fail(std::string("Mermaid CLI failed: ") + e.what());
    }
    if (child.timed_out)
      return fail(
          "Mermaid CLI failed: timed out after " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()) +
          " s, the renderer was stopped\n" + said(child));
    if (child.exit_code != 0)
      return fail("Mermaid CLI failed: exit code: " + std::to_string(child.exit_code) + "\n" +
                  said(child));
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

  for (const fs::path& path : {input, config, output}) {
    std::error_code ec;
    fs::remove(path, ec);
  }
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
