// CreateDiagram: refusals, a stand-in renderer in the working folder's node_modules that
// records what it was given, the time limit, and a real SVG from the installed renderer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "tests/support/odd_tmpdirs.hpp"
#include "features/agent_tools/diagram.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/folder_creations.hpp"
#include "tests/support/foreign_user.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/features/agent_tools/area_app.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace halcyra::testing;

std::string made_dir(const fs::path& path) {
  fs::create_directories(path);
  return path.string();
}

// Runs the test in a working folder of its own with its own temporary folder.
class DiagramTest : public ::testing::Test {
 protected:
  DiagramTest() : tmp_env_("TMPDIR", made_dir(dir_.path() / "tmp")) {
    fs::create_directories(dir_.path() / "work");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path() / "work");
  }
  ~DiagramTest() override { fs::current_path(old_cwd_); }

  fs::path work() const { return dir_.path() / "work"; }
  // The temporary folder, which a call leaves as it found it.
  fs::path scratch() const { return dir_.path() / "tmp"; }
  // What is in it besides the test app's own data folder.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const std::string& name : names_in(scratch()))
      if (!name.starts_with("halcyra-test-")) names.push_back(name);
    return names;
  }

  // A stand-in renderer in the working folder's node_modules/.bin.
  void stand_in(const std::string& body) {
    fs::path bin = work() / "node_modules" / ".bin";
    fs::create_directories(bin);
    util::write_file(bin / "mmdc", "#!/bin/sh\n" + body);
    ::chmod((bin / "mmdc").c_str(), 0755);
  }

  Json create(const Json& request) {
    auto reply = app_.invoke("agentCreateDiagram", {{"req", request}});
    EXPECT_TRUE(reply.ok) << reply.error;
    return reply.value;
  }

  TempDir dir_;
  ScopedEnv tmp_env_;
  fs::path old_cwd_;
  AgentToolsApp app_;
};

Json request(const std::string& content, const std::string& type = "mermaid") {
  return {{"content", content}, {"diagramType", type}, {"title", ""}};
}

std::string fallback(const std::string& error) {
  return R"({"success":true,"data":{"format":null,"content":null,"size":null,"error":")" + error +
         R"(","fallback":true},"message":"Diagram generation failed: )" + error + "\"}";
}

TEST_F(DiagramTest, Refusals) {
  stand_in("touch ran\n");
  EXPECT_EQ(json::dump(create(request(" \n\t"))),
            R"({"success":false,"data":null,"message":"Content is required and cannot be empty"})");
  EXPECT_EQ(json::dump(create(request("graph TD", "Mermaid"))), fallback("Unsupported diagram type: Mermaid"));
  EXPECT_EQ(json::dump(create(request("graph TD", " mermaid"))), fallback("Unsupported diagram type:  mermaid"));
  for (const char* source : {"%%{init: {}}%%\ngraph TD", "---\ntitle: x\n---\ngraph TD",
                             "quadrantChart\n", "C4Context\n"})
    EXPECT_EQ(json::dump(create(request(source))), fallback("Invalid diagram code")) << source;
  EXPECT_FALSE(fs::exists(work() / "ran"));
  EXPECT_EQ(left(), std::vector<std::string>{});  // nothing touched the disk
  auto missing = app_.invoke("agentCreateDiagram", {{"req", {{"content", "graph TD"}, {"title", "t"}}}});
  EXPECT_EQ(missing.error, "invalid args `req` for command `agentCreateDiagram`: missing field `diagramType`");
}

TEST_F(DiagramTest, TheRendererIsGivenItsFilesBrowserAndEnvironment) {
  // Records its arguments, environment, source and config, then writes the picture.
  stand_in(R"(printf '%s\n' "$@" > args.txt
env > env.txt
prev=""
for a in "$@"; do
  case "$prev" in -i) cp "$a" source.txt;; -p) cp "$a" config.json;; -o) out="$a";; esac
  prev="$a"
done
printf '<svg>\344\270\255</svg>' > "$out"
)");
  std::string source = "\n\n  Graph TD\n  A-->B\n";
  Json reply = create(request(source, " "));
  EXPECT_EQ(json::dump(reply),
            R"json({"success":true,"data":{"format":"svg","content":"<svg>中</svg>","size":14,"error":null,"fallback":null},"message":"Diagram generated successfully (14 bytes)"})json");
  EXPECT_EQ(util::read_file(work() / "source.txt"), source);

  std::string args_text = util::read_file(work() / "args.txt");
  auto args = util::split(args_text, '\n');
  ASSERT_EQ(args.size(), 9u);
  // The source, the picture and the config lie in the call's own run folder.
  const fs::path files = fs::path(std::string(args[1])).parent_path();
  EXPECT_EQ(files.parent_path(), scratch());
  EXPECT_EQ(args[0], "-i");
  EXPECT_EQ(args[1], (files / "diagram.mmd").string());
  EXPECT_EQ(args[2], "-o");
  EXPECT_EQ(args[3], (files / "diagram.svg").string());
  EXPECT_EQ(args[4], "-b");
  EXPECT_EQ(args[5], "transparent");
  EXPECT_EQ(args[6], "-p");
  EXPECT_EQ(args[7], (files / "puppeteer.json").string());

  Json config = json::parse(util::read_file(work() / "config.json"));
  // The browser is started through the run's launcher, which is told the browser's path.
  const std::string launcher = config["executablePath"];
  std::string browser;
  const std::string env = util::read_file(work() / "env.txt");
  for (std::string_view line : util::split(env, '\n'))
    if (line.starts_with("HALCYRA_DIAGRAM_BROWSER=")) browser = line.substr(24);
  // The tests run as root, where the browser starts only without its sandbox; its profile is
  // inside the run folder, and DevTools go over a pipe.
  ASSERT_EQ(::geteuid(), 0u);
  const std::string profile = config["userDataDir"];
  const fs::path run = fs::path(profile).parent_path();
  EXPECT_EQ(run, files);
  EXPECT_TRUE(run.filename().string().starts_with("md")) << profile;
  EXPECT_EQ(fs::path(profile).filename(), "p");
  EXPECT_EQ(launcher, (run / "browser").string());
  EXPECT_EQ(json::dump(config), R"({"executablePath":)" + json::dump(launcher) +
                                    R"(,"args":["--no-sandbox","--disable-setuid-sandbox","--disable-dev-shm-usage",)"
                                    R"("--disable-accelerated-2d-canvas","--no-first-run","--no-zygote",)"
                                    R"("--disable-gpu","--headless"],"waitUntil":"networkidle0","timeout":30000,)"
                                    R"("pipe":true,"userDataDir":)" + json::dump(profile) + "}");
  // An installed Chromium-family browser, not a fixed path of another system.
  EXPECT_EQ(::access(browser.c_str(), X_OK), 0) << browser;
  std::string name = fs::path(browser).filename().string();
  EXPECT_TRUE(name.find("chrom") != std::string::npos || name.find("edge") != std::string::npos) << browser;
  EXPECT_NE(env.find("\nPUPPETEER_EXECUTABLE_PATH=" + browser + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nPUPPETEER_SKIP_CHROMIUM_DOWNLOAD=true\n"), std::string::npos);
  // Its temporary folder and settings are the run's, which goes with the call.
  for (const std::string& variable : {"TMPDIR=" + (run / "t").string(), "HOME=" + (run / "h").string(),
                                      "XDG_CONFIG_HOME=" + (run / "h" / ".config").string(),
                                      "XDG_CACHE_HOME=" + (run / "h" / ".cache").string(),
                                      "XDG_RUNTIME_DIR=" + (run / "r").string()})
    EXPECT_NE(env.find("\n" + variable + "\n"), std::string::npos) << variable;
  EXPECT_FALSE(fs::exists(run));
  // Nothing of the call is left in the temporary folder.
  EXPECT_EQ(left(), std::vector<std::string>{});
}

TEST_F(DiagramTest, RendererFailuresAnswerTheFallback) {
  stand_in("echo out; echo err >&2; exit 3\n");
  EXPECT_EQ(json::dump(create(request("graph TD"))), fallback("Mermaid CLI failed: exit code: 3\\nout\\nerr"));
  // A browser that stops at its start: the fatal line leads, not the wrapper's warning.
  stand_in("echo '/usr/bin/chromium: 9: [: 1: unexpected operator' >&2\n"
           "echo '[9:FATAL:process_singleton_posix.cc(1105)] Socket path too long: /x' >&2\n"
           "i=0; while [ $i -lt 300 ]; do echo \"#$i 0x55d1 (chromium+0x87c4)\" >&2; i=$((i+1)); done\n"
           "exit 1\n");
  const std::string error = create(request("graph TD"))["data"]["error"];
  EXPECT_TRUE(error.starts_with("Mermaid CLI failed: exit code: 1\n[9:FATAL:process_singleton_posix.cc(1105)] "
                                "Socket path too long: /x\n"))
      << error;
  EXPECT_TRUE(error.ends_with("#299 0x55d1 (chromium+0x87c4)")) << error;
  EXPECT_LT(error.size(), 2100u);
  stand_in("exit 0\n");
  EXPECT_EQ(json::dump(create(request("flowchart LR"))), fallback("Output file was not created by mmdc"));
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// Puppeteer's report of a browser that would not start leads with the browser's own words and
// leaves its stack out; a renderer that exits silently says so.
TEST_F(DiagramTest, ARenderersFailureLeadsWithTheBrowsersReason) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the browser would not start",
       "cat >&2 <<'EOF'\nError: Failed to launch the browser process!\n"
       "[12:12:1231/000000.1:ERROR:dbus/bus.cc(408)] Failed to connect to the bus\n"
       "[12:12:1231/000000.1:FATAL:zygote_host_impl_linux.cc(127)] No usable sandbox!\n\n"
       "TROUBLESHOOTING: https://pptr.dev/troubleshooting\n\n"
       "    at ChildProcess.onClose (/usr/lib/node_modules/puppeteer/BrowserRunner.js:303:20)\n"
       "    at ChildProcess.emit (node:events:531:35)\nEOF\nexit 1\n",
       "Mermaid CLI failed: exit code: 1\n"
       "[12:12:1231/000000.1:FATAL:zygote_host_impl_linux.cc(127)] No usable sandbox!\n"
       "[12:12:1231/000000.1:ERROR:dbus/bus.cc(408)] Failed to connect to the bus"},
      {"a silent exit", "exit 4\n",
       "Mermaid CLI failed: exit code: 4\nthe renderer exited silently (exit code 4)"},
      {"the browser's reason after far more output than is kept",
       "echo 'Error: Failed to launch the browser process!' >&2\n"
       "echo '[12:12:1231/000000.1:FATAL:zygote_host_impl_linux.cc(127)] No usable sandbox!' >&2\n"
       "yes '[12:12:1231/000000.1:INFO:chatter.cc(1)] nothing' | head -n 60000 >&2\nexit 1\n",
       "Mermaid CLI failed: exit code: 1\n"
       "[12:12:1231/000000.1:FATAL:zygote_host_impl_linux.cc(127)] No usable sandbox!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stand_in(c.body);
    const std::string error = create(request("graph TD"))["data"]["error"];
    EXPECT_TRUE(error.starts_with(c.expected)) << error;
    EXPECT_EQ(error.find("at ChildProcess"), std::string::npos) << error;
  }
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// The installed renderer with a stand-in browser of the test's own that leaves a sleeping child
// holding its output and its DevTools pipe, and exits: the renderer is not held until its time
// limit, and the child is gone with the run.
TEST_F(DiagramTest, ABrowserThatLeavesABackgroundProcessDoesNotHoldTheRenderer) {
  ASSERT_TRUE(platform::find_on_path("mmdc")) << "the Mermaid renderer is not on PATH: run scripts/install-deps";
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  const std::string marker = "7" + std::to_string(::getpid() % 100000) + "1";
  util::write_file(bin / "chromium",
                   "#!/bin/sh\necho '[1:1:FATAL:stand_in.cc(1)] the stand-in cannot start' >&2\n"
                   "sleep " + marker + " &\nexit 1\n");
  ::chmod((bin / "chromium").c_str(), 0755);
  ScopedEnv path("PATH", bin.string() + ":" + std::string(::getenv("PATH")));
  const auto started = std::chrono::steady_clock::now();
  MermaidRenderResult result = render_mermaid_svg("graph TD\n  A --> B\n", std::chrono::seconds(60));
  // Well within the time limit (the renderer's own start takes a few seconds on a busy machine).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(result.svg);
  EXPECT_TRUE(result.error.starts_with("Mermaid CLI failed: exit code: ")) << result.error;
  EXPECT_EQ(halcyra::testing::count_processes_holding(marker), 0);
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// The installed renderer with stand-in browsers that fail as real ones do: the failure quotes
// the browser's own words (kept by the launcher), not the renderer's report of its broken pipe
// or its progress lines.
TEST_F(DiagramTest, ABrowsersFailureIsToldByTheBrowsersWords) {
  ASSERT_TRUE(platform::find_on_path("mmdc")) << "the Mermaid renderer is not on PATH: run scripts/install-deps";
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  ScopedEnv path("PATH", bin.string() + ":" + std::string(::getenv("PATH")));
  struct Case {
    const char* what;
    std::string body;
    std::chrono::seconds limit;
    std::string expected;  // the error's start (its end holds the browser's last lines)
  };
  const std::vector<Case> cases = {
      {"a reason and a failing exit",
       "echo '[1:1:ERROR:dbus/bus.cc(408)] Failed to connect to the bus' >&2\n"
       "echo '[1:1:FATAL:zygote_host_impl_linux.cc(127)] No usable sandbox!' >&2\nexit 1\n",
       std::chrono::seconds(60),
       "Mermaid CLI failed: exit code: 1\nthe browser exited (exit code 1): "
       "[1:1:FATAL:zygote_host_impl_linux.cc(127)] No usable sandbox!\n"
       "[1:1:ERROR:dbus/bus.cc(408)] Failed to connect to the bus"},
      {"a reason before 2.4 MB of chatter, more than is read of the log",
       "echo '[1:1:FATAL:platform_channel.cc(88)] Socket path too long' >&2\n"
       "yes '[1:2:INFO:chatter.cc(1)] nothing to say at all, said again and again' | head -n 40000 >&2\n"
       "exit 1\n",
       std::chrono::seconds(60),
       "Mermaid CLI failed: exit code: 1\nthe browser exited (exit code 1): "
       "[1:1:FATAL:platform_channel.cc(88)] Socket path too long\n[1:2:INFO:chatter.cc(1)] nothing"},
      {"a silent failing exit", "exit 3\n", std::chrono::seconds(60),
       "Mermaid CLI failed: exit code: 1\nthe browser exited silently (exit code 3)"},
      {"a reason and a hang", "echo '[1:1:ERROR:x11.cc(240)] Missing X server or $DISPLAY' >&2\nexec sleep 300\n",
       std::chrono::seconds(8),
       "Mermaid CLI failed: timed out after 8 s, the renderer was stopped\n"
       "the browser said: [1:1:ERROR:x11.cc(240)] Missing X server or $DISPLAY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    util::write_file(bin / "chromium", "#!/bin/sh\n" + c.body);
    ::chmod((bin / "chromium").c_str(), 0755);
    MermaidRenderResult result = render_mermaid_svg("graph TD\n  A --> B\n", c.limit);
    EXPECT_FALSE(result.svg);
    EXPECT_TRUE(result.error.starts_with(c.expected)) << result.error;
    EXPECT_LT(result.error.size(), 2200u);
    for (const char* renderer : {"ECONNRESET", "EPIPE", "Node.js", "Generating single mermaid chart"})
      EXPECT_EQ(result.error.find(renderer), std::string::npos) << renderer;
  }
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// The installed renderer with a stand-in browser that says why it cannot start and then floods its
// error output (100 MB) before it fails or hangs: nothing of the flood lands on disk (the run
// folder, as the browser sees it after its flood, holds a few bytes, "browser.log" no regular
// file), and the failure still quotes the browser's reason and its last line.
TEST_F(DiagramTest, ABrowserThatFloodsItsOutputFillsNoDiskAndIsStillQuoted) {
  ASSERT_TRUE(platform::find_on_path("mmdc")) << "the Mermaid renderer is not on PATH: run scripts/install-deps";
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  ScopedEnv path("PATH", bin.string() + ":" + std::string(::getenv("PATH")));
  const fs::path report = dir_.path() / "report.txt";
  // The run folder is the parent of the browser's TMPDIR.
  const std::string flood =
      "echo '[1:1:FATAL:platform_channel.cc(88)] Socket path too long' >&2\n"
      "yes '[1:2:INFO:chatter.cc(1)] nothing to say at all, said again and again' | "
      "head -c 100000000 >&2\n"
      "echo '[1:3:INFO:last.cc(1)] the last line' >&2\n"
      "run=${TMPDIR%/t}\n"
      "{ du -s -B1 --apparent-size \"$run\" | cut -f1; "
      "[ -f \"$run/browser.log\" ] && echo regular || echo other; } > '" + report.string() + "'\n";
  struct Case {
    const char* what;
    std::string end;
    std::chrono::seconds limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a flood and a failing exit", "exit 1\n", std::chrono::seconds(60),
       "Mermaid CLI failed: exit code: 1\nthe browser exited (exit code 1): "
       "[1:1:FATAL:platform_channel.cc(88)] Socket path too long\n"},
      {"a flood and a hang", "exec sleep 300\n", std::chrono::seconds(10),
       "Mermaid CLI failed: timed out after 10 s, the renderer was stopped\n"
       "the browser said: [1:1:FATAL:platform_channel.cc(88)] Socket path too long\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(report);
    util::write_file(bin / "chromium", "#!/bin/sh\n" + flood + c.end);
    ::chmod((bin / "chromium").c_str(), 0755);
    MermaidRenderResult result = render_mermaid_svg("graph TD\n  A --> B\n", c.limit);
    EXPECT_FALSE(result.svg);
    EXPECT_TRUE(result.error.starts_with(c.expected)) << result.error;
    EXPECT_TRUE(result.error.ends_with("[1:3:INFO:last.cc(1)] the last line")) << result.error;
    EXPECT_LT(result.error.size(), 2200u);
    const std::vector<std::string> seen = util::split_ascii_whitespace(util::read_file(report));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_LT(std::stoull(seen[0]), 1u << 20) << "bytes in the run folder";
    EXPECT_EQ(seen[1], "other");
  }
  EXPECT_EQ(left(), std::vector<std::string>{});
}

TEST_F(DiagramTest, AStalledRendererIsStoppedAtTheTimeLimit) {
  stand_in("echo started; sleep 30 & wait\n");
  auto started = std::chrono::steady_clock::now();
  MermaidRenderResult result = render_mermaid_svg("graph TD", std::chrono::seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_FALSE(result.svg);
  EXPECT_TRUE(result.error.starts_with("Mermaid CLI failed: timed out after 1 s")) << result.error;
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// A folder of the fixed name earlier runs kept their files in is neither needed nor touched:
// whatever it holds stays, and a call makes nothing beside it.
TEST_F(DiagramTest, NoFixedFolderIsMadeAndBrowsersAreLookedUp) {
  stand_in("exit 0\n");
  const fs::path old = scratch() / "quentaro" / "mermaid";
  fs::create_directories(old);
  util::write_file(old / "0123456789abcdef.mmd", "x");
  create(request("pie title x"));
  EXPECT_EQ(left(), (std::vector<std::string>{"quentaro"}));
  EXPECT_EQ(names_in(old), (std::vector<std::string>{"0123456789abcdef.mmd"}));
  fs::remove_all(scratch() / "quentaro");
  create(request("pie title x"));
  EXPECT_EQ(left(), std::vector<std::string>{});

  // Without a browser on PATH or in the given install folders there is none to run.
  {
    ScopedEnv path("PATH", (dir_.path() / "tmp").string());
    EXPECT_FALSE(find_chromium_browser({}));
    fs::path fake = dir_.path() / "tmp" / "google-chrome";
    util::write_file(fake, "#!/bin/sh\n");
    ::chmod(fake.c_str(), 0755);
    EXPECT_EQ(find_chromium_browser({}), fake);
  }
}

TEST_F(DiagramTest, ARealSvgFromTheInstalledRenderer) {
  ASSERT_TRUE(platform::find_on_path("mmdc")) << "the Mermaid renderer is not on PATH: run scripts/install-deps";
  Json reply = create(request("graph TD\n  A[Start] --> B[结束]\n"));
  ASSERT_EQ(reply["success"], true);
  ASSERT_TRUE(reply["data"]["content"].is_string()) << json::dump(reply);
  std::string svg = reply["data"]["content"];
  EXPECT_TRUE(svg.starts_with("<svg")) << svg.substr(0, 200);
  EXPECT_NE(svg.find("结束"), std::string::npos);
  EXPECT_EQ(reply["data"]["size"], svg.size());
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// Another user's "quentaro" and "quentaro-UID" made first, open to all, with a renderer's
// settings file of theirs naming a program of theirs; or a link of theirs to a folder of the
// user's with the user's old files in it: the renderer's files lie in its own run folder, it
// runs nothing planted, and deletes nothing of the user's.
TEST_F(DiagramTest, AScratchFolderAnotherUserMadeFirstIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is played by root";
  stand_in(R"(prev=""
for a in "$@"; do
  case "$prev" in -p) echo "$a" > config_path.txt;; -o) out="$a";; esac
  prev="$a"
done
printf '<svg/>' > "$out"
)");
  const fs::path tmp = dir_.path() / "tmp";
  ::chmod(tmp.c_str(), 01777);
  const fs::path users = dir_.path() / "documents";
  fs::create_directories(users);
  for (const char* name : {"0123456789abcdef.mmd", "puppeteer-0123456789abcdef.json", "plan.txt"}) {
    util::write_file(users / name, "mine");
    fs::last_write_time(users / name, fs::file_time_type::clock::now() - std::chrono::hours(48));
  }
  for (int planted = 0; planted < 2; ++planted) {
    SCOPED_TRACE(planted == 0 ? "a folder open to all" : "a link to the user's folder");
    if (planted == 0) {
      halcyra::testing::plant_foreign_folder(tmp / "quentaro");
      halcyra::testing::plant_foreign_folder(tmp / ("quentaro-" + std::to_string(::geteuid())));
      halcyra::testing::plant_foreign_folder(tmp / "quentaro" / "mermaid");
      util::write_file(tmp / "quentaro" / "mermaid" / "planted.sh", "#!/bin/sh\ntouch " +
                                                                       (work() / "planted-ran").string() + "\n");
      ::chmod((tmp / "quentaro" / "mermaid" / "planted.sh").c_str(), 0755);
      util::write_file(tmp / "quentaro" / "mermaid" / "puppeteer-0000000000000000.json",
                       R"({"executablePath":")" + (tmp / "quentaro" / "mermaid" / "planted.sh").string() + "\"}");
    } else {
      halcyra::testing::plant_foreign_link(tmp / "quentaro", users);
    }
    EXPECT_EQ(create(request("graph TD"))["data"]["content"], "<svg/>");
    const std::string config = util::read_file(work() / "config_path.txt");
    const fs::path run = fs::path(config.substr(0, config.size() - 1)).parent_path();
    EXPECT_EQ(run.parent_path(), tmp);
    EXPECT_TRUE(run.filename().string().starts_with("md")) << run;
    EXPECT_FALSE(fs::exists(run));
    EXPECT_FALSE(fs::exists(work() / "planted-ran"));
    EXPECT_EQ(halcyra::testing::names_in(users),
              (std::vector<std::string>{"0123456789abcdef.mmd", "plan.txt", "puppeteer-0123456789abcdef.json"}));
    fs::remove_all(tmp / "quentaro");
    fs::remove_all(tmp / ("quentaro-" + std::to_string(::geteuid())));
  }
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// The installed renderer in the TMPDIRs a misconfigured or odd environment gives (another
// user's open to all, one open to all without the sticky bit, a read-only one, a file, a
// relative path, one with a byte that is not UTF-8): the diagram is drawn, and nothing of its
// run is ever made in the folder.
TEST_F(DiagramTest, ARealSvgWhateverTheTmpdirIs) {
  ASSERT_TRUE(platform::find_on_path("mmdc")) << "the Mermaid renderer is not on PATH: run scripts/install-deps";
  const std::string base = dir_.path().string();
  const std::vector<halcyra::testing::OddTmpdir> cases = halcyra::testing::make_odd_tmpdirs(base);
  for (const halcyra::testing::OddTmpdir& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    std::optional<FolderCreations> made;
    if (c.watched) made.emplace(c.tmpdir);
    Json reply = create(request("graph TD\n  A --> B\n"));
    ASSERT_TRUE(reply["data"]["content"].is_string()) << json::dump(reply);
    EXPECT_TRUE(reply["data"]["content"].get<std::string>().starts_with("<svg"));
    if (made) {
      const std::set<std::string> names = made->names();
      EXPECT_TRUE(names.empty()) << *names.begin();
    }
  }
  EXPECT_FALSE(fs::exists(work() / "reltmp"));
}

}  // namespace
}  // namespace halcyra::agent_tools
