// The diagram renderer's browser: settings of puppeteer's by the user it runs as, and real
// renders where the user's folders are 100 characters long, with /tmp as it is, and as a user
// who is not root. A "chromium" of the test's own first on PATH records the arguments
// puppeteer gives the browser and then runs the installed one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "features/agent_tools/diagram.hpp"
#include "json/json.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/agent_tools/area_app.hpp"
#include "tests/support/child_listeners.hpp"
#include "tests/support/long_user_folders.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

std::vector<std::string> strings_of(const json::Json& array) {
  std::vector<std::string> out;
  for (const auto& item : array) out.push_back(item.get<std::string>());
  return out;
}

bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool holds_prefix(const std::vector<std::string>& list, std::string_view prefix) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& item) { return item.starts_with(prefix); });
}

TEST(MermaidBrowserConfig, TheSandboxIsOffOnlyForRootAndDevToolsGoOverAPipe) {
  const fs::path browser = "/usr/bin/chromium", profile = "/run/user/1000/md0a1b2c3d/p";
  for (uid_t euid : {0u, 1000u, 65534u}) {
    SCOPED_TRACE("euid " + std::to_string(euid));
    const json::Json config = json::parse(mermaid_browser_config(browser, profile, euid));
    const std::vector<std::string> args = strings_of(config["args"]);
    for (const char* off : {"--no-sandbox", "--disable-setuid-sandbox", "--no-zygote"})
      EXPECT_EQ(holds(args, off), euid == 0) << off;
    for (const char* kept : {"--disable-dev-shm-usage", "--disable-gpu", "--headless"})
      EXPECT_TRUE(holds(args, kept)) << kept;
    EXPECT_FALSE(holds_prefix(args, "--remote-debugging-port"));
    EXPECT_EQ(config["pipe"], true);
    EXPECT_EQ(config["userDataDir"], profile.string());
    EXPECT_EQ(config["executablePath"], browser.string());
  }
}

// A "chromium" first on PATH that writes its arguments, one a line, to `record`, then runs the
// installed browser with them (its DevTools pipe, descriptors 3 and 4, passed on).
fs::path recording_browser(const fs::path& folder, const fs::path& record) {
  fs::create_directories(folder);
  util::write_file(folder / "chromium", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() +
                                            "'\nexec /usr/bin/chromium \"$@\"\n");
  ::chmod(folder.c_str(), 0755);
  ::chmod((folder / "chromium").c_str(), 0755);
  return folder;
}

std::vector<std::string> recorded_args(const fs::path& record) {
  std::vector<std::string> args;
  const std::string text = util::read_file(record);
  for (std::string_view line : util::split(text, '\n'))
    if (!line.empty()) args.emplace_back(line);
  return args;
}

// With the user's folders 100 characters long (a sandboxed desktop's) and with /tmp as it is:
// agentCreateDiagram answers the SVG, the browser got DevTools over a pipe and no port, no process the
// renderer started listened on a TCP port meanwhile, its profile and temporary folder were in
// a run folder of its own, and the user's folders hold nothing new.
TEST(MermaidRender, RendersWhereverTheUsersFoldersLie) {
  if (!platform::find_on_path("mmdc") || !fs::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "the Mermaid renderer or chromium is not installed: run scripts/install-deps";
  for (bool long_folders : {true, false}) {
    SCOPED_TRACE(long_folders ? "TMPDIR, XDG_RUNTIME_DIR and HOME of 100 characters" : "TMPDIR=/tmp");
    TempDir dir;
    const fs::path record = dir.path() / "args.txt";
    ScopedEnv path("PATH", recording_browser(dir.path() / "bin", record).string() + ":" +
                               std::string(std::getenv("PATH")));
    std::optional<LongUserFolders> folders;
    std::optional<ScopedEnv> tmpdir;
    if (long_folders) {
      folders.emplace(dir.path());
    } else {
      folders.emplace(dir.path(), std::vector<std::string>{"XDG_RUNTIME_DIR", "HOME"}, 0);
      tmpdir.emplace("TMPDIR", "/tmp");
    }
    AgentToolsApp app;
    const auto before = LongUserFolders::entries();
    ListenerWatch watch;
    auto reply = app.invoke(
        "agentCreateDiagram",
        {{"req", {{"content", "graph TD\n  A[Start] --> B[结束]\n"}, {"diagramType", "mermaid"}, {"title", ""}}}});
    watch.stop();
    ASSERT_TRUE(reply.ok) << reply.error;
    ASSERT_TRUE(reply.value["data"]["content"].is_string()) << json::dump(reply.value);
    const std::string svg = reply.value["data"]["content"];
    EXPECT_TRUE(svg.starts_with("<svg")) << svg.substr(0, 200);
    EXPECT_NE(svg.find("结束"), std::string::npos);

    const std::vector<std::string> args = recorded_args(record);
    EXPECT_TRUE(holds(args, "--remote-debugging-pipe"));
    EXPECT_FALSE(holds_prefix(args, "--remote-debugging-port"));
    auto profile = std::find_if(args.begin(), args.end(),
                                [](const std::string& a) { return a.starts_with("--user-data-dir="); });
    ASSERT_NE(profile, args.end());
    const fs::path run = fs::path(profile->substr(16)).parent_path();
    EXPECT_TRUE(run.filename().string().starts_with("md")) << *profile;
    EXPECT_FALSE(fs::exists(run));  // gone with the call
    EXPECT_TRUE(watch.seen().count("chromium")) << "the browser was never seen running";
    EXPECT_TRUE(watch.listening().empty()) << *watch.listening().begin();
    EXPECT_EQ(LongUserFolders::entries(), before);
  }
}

// Run as a user who is not root (uid 65534, through setpriv), the renderer's browser is
// started without --no-sandbox and renders with its sandbox on.
TEST(MermaidRender, AsAUserWhoIsNotRootTheSandboxStaysOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is played by root";
  if (!platform::find_on_path("mmdc") || !platform::find_on_path("setpriv") ||
      !fs::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "mmdc, setpriv or chromium is missing";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path user = dir.path() / "user";
  fs::create_directories(user / "tmp");
  fs::create_directories(user / "home");
  const fs::path record = user / "args.txt";
  recording_browser(user / "bin", record);
  for (const auto& entry : fs::recursive_directory_iterator(user))
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);

  platform::ChildOptions options;
  options.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  HALCYRA_DIAGRAM_AS_USER, "graph TD\n  A --> B\n"};
  options.env = {{"TMPDIR", (user / "tmp").string()},
                 {"HOME", (user / "home").string()},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"XDG_CACHE_HOME", std::nullopt},
                 {"XDG_DATA_HOME", std::nullopt},
                 {"XDG_STATE_HOME", std::nullopt},
                 {"XDG_RUNTIME_DIR", std::nullopt},
                 {"PATH", (user / "bin").string() + ":" + std::getenv("PATH")}};
  options.cwd = user;
  platform::ChildResult result =
      platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(90));
  const std::vector<std::string> args = recorded_args(record);
  ASSERT_FALSE(args.empty()) << result.stdout_bytes << result.stderr_bytes;
  for (const char* off : {"--no-sandbox", "--disable-setuid-sandbox", "--no-zygote"})
    EXPECT_FALSE(holds(args, off)) << off;
  EXPECT_TRUE(holds(args, "--remote-debugging-pipe"));
  EXPECT_EQ(result.exit_code, 0) << result.stdout_bytes << result.stderr_bytes;
  EXPECT_TRUE(result.stdout_bytes.starts_with("SVG ")) << result.stdout_bytes;
}

}  // namespace
}  // namespace halcyra::agent_tools
