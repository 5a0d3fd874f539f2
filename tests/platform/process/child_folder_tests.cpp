// A child's private run folder: the place it is made in, by the length and owner of the user's
// folders; private, fresh and gone with the object; the settings it gives a child; a stand-in
// browser that makes its socket below its TMPDIR; and a start failure told by its reason first.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/child_folder.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "tests/support/foreign_user.hpp"
#include "tests/support/long_user_folders.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/files_scratch.hpp"
#include "util/text.hpp"

namespace halcyra::platform {
namespace {

namespace fs = std::filesystem;
using testing::LongUserFolders;
using testing::TempDir;

std::map<std::string, std::string> env_of(const ChildOptions& options) {
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : options.env)
    if (value) env[name] = *value;
  return env;
}

bool inside(const fs::path& path, const fs::path& folder) {
  const std::string text = path.string(), base = folder.string() + "/";
  return text.rfind(base, 0) == 0;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Which place the run folder goes to, by the user's folders: TMPDIR while it is short enough,
// else the runtime folder while it is the user's own, private and short, else this user's own
// short folder under /tmp.
TEST(ChildRunFolder, GoesToTheFirstShortPrivatePlace) {
  TempDir dir;
  const fs::path short_runtime = dir.path() / "run";
  fs::create_directory(short_runtime);
  const fs::path open_runtime = dir.path() / "open";
  fs::create_directory(open_runtime);
  ::chmod(open_runtime.c_str(), 0755);
  const fs::path linked_runtime = dir.path() / "link";
  fs::create_directory_symlink(short_runtime, linked_runtime);
  ::chmod(short_runtime.c_str(), 0700);
  // The machine's own /tmp here (not the test's stand-in for it), and this user's folder there
  // removed after when the test made it.
  const fs::path own_tmp = "/tmp/halcyra-runs";
  const bool own_tmp_there = fs::exists(fs::symlink_status(own_tmp));

  struct Case {
    const char* what;
    std::vector<std::string> long_ones;
    std::optional<fs::path> runtime;  // set over the long one
    std::optional<fs::path> parent;   // none: /tmp's own folder
  };
  const std::vector<Case> cases = {
      {"a short TMPDIR", {}, std::nullopt, dir.path()},
      {"a long TMPDIR, a short private runtime folder", {"TMPDIR"}, short_runtime, short_runtime},
      {"a long TMPDIR and runtime folder", {"TMPDIR", "XDG_RUNTIME_DIR"}, std::nullopt, std::nullopt},
      {"a runtime folder others may enter", {"TMPDIR"}, open_runtime, std::nullopt},
      {"a runtime folder that is a link", {"TMPDIR"}, linked_runtime, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* saved_tmpdir = std::getenv("TMPDIR");
    const std::string kept_tmpdir = saved_tmpdir ? saved_tmpdir : "";
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    {
      LongUserFolders folders(dir.path(), c.long_ones);
      detail::set_machine_temporary_for_tests({});
      const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
      const std::string kept_runtime = saved_runtime ? saved_runtime : "";
      if (c.runtime) ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
      {
        ChildRunFolder run("t");
        EXPECT_EQ(run.path().parent_path(), c.parent.value_or(child_run_parent("t")));
        if (!c.parent) {
          const std::string parent = run.path().parent_path().string();
          EXPECT_TRUE(parent == own_tmp.string() ||
                      parent == own_tmp.string() + "-" + std::to_string(::geteuid()))
              << parent;
        }
        EXPECT_LE(run.temporary().string().size() + kChildSocketMargin, kSocketPathLimit);
      }
      if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", kept_runtime.c_str(), 1);
    }
    if (saved_tmpdir)
      ::setenv("TMPDIR", kept_tmpdir.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  if (!own_tmp_there) {
    std::error_code ec;
    fs::remove(own_tmp, ec);  // only while empty
  }
  // Prefixes are short, so that the name leaves room.
  EXPECT_THROW(ChildRunFolder(""), util::FileError);
  EXPECT_THROW(ChildRunFolder("long"), util::FileError);
}

// Past the user's folders: this user's own short folder in the machine's temporary folder
// (here a test's own, where another user took the name first and "NAME-UID" is used, or took
// both), then the data folder's run folder, never one that is a link or another's; and where
// every place is too long or taken, a refusal that names each.
TEST(ChildRunFolder, TheLaterPlacesAndARefusalWhenNoneIsShortEnough) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is played by root";
  TempDir dir;
  LongUserFolders folders(dir.path());
  const fs::path machine = dir.path() / "machine";
  fs::create_directory(machine);
  ::chmod(machine.c_str(), 01777);
  const std::string uid = std::to_string(::geteuid());
  const fs::path data_run = dir.path() / "data" / "run";
  fs::create_directories(data_run.parent_path());
  struct Restore {
    ~Restore() {
      detail::set_machine_temporary_for_tests({});
      set_child_run_fallback({});
    }
  } restore;
  detail::set_machine_temporary_for_tests(machine);
  set_child_run_fallback(data_run);

  {
    SCOPED_TRACE("the short folder's name taken by another user");
    testing::plant_foreign_folder(machine / "halcyra-runs");
    ChildRunFolder run("t");
    EXPECT_EQ(run.path().parent_path(), machine / ("halcyra-runs-" + uid));
  }
  {
    SCOPED_TRACE("both names taken: the data folder's run folder");
    fs::remove(machine / ("halcyra-runs-" + uid));
    testing::plant_foreign_folder(machine / ("halcyra-runs-" + uid));
    ChildRunFolder run("t");
    EXPECT_EQ(run.path().parent_path(), data_run);
    EXPECT_EQ(mode_of(data_run), 0700u);
  }
  {
    SCOPED_TRACE("a data run folder that is a link is not taken either");
    fs::remove(data_run);
    fs::create_directory(dir.path() / "elsewhere");
    ::chmod((dir.path() / "elsewhere").c_str(), 0700);
    fs::create_directory_symlink(dir.path() / "elsewhere", data_run);
    try {
      ChildRunFolder run("t");
      ADD_FAILURE() << "made in " << run.path();
    } catch (const util::FileError& e) {
      EXPECT_EQ(e.error_number(), ENAMETOOLONG);
      const std::string said = e.what();
      for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"})
        EXPECT_NE(said.find(std::getenv(name) + std::string(" (100 bytes)")), std::string::npos)
            << name << ": " << said;
      EXPECT_NE(said.find((machine / "halcyra-runs").string()), std::string::npos) << said;
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  }
  {
    SCOPED_TRACE("a machine temporary folder too long for its own folder");
    fs::remove(data_run);
    const fs::path long_machine = dir.path() / ("m" + std::string(90 - dir.path().string().size(), 'x'));
    fs::create_directory(long_machine);
    detail::set_machine_temporary_for_tests(long_machine);
    ChildRunFolder run("t");
    EXPECT_EQ(run.path().parent_path(), data_run);
  }
}

TEST(ChildRunFolder, IsPrivateFreshAndGoesWithTheObject) {
  TempDir dir;
  LongUserFolders folders(dir.path());
  fs::path first_path;
  {
    ChildRunFolder first("ab");
    ChildRunFolder second("ab");
    first_path = first.path();
    EXPECT_NE(first.path(), second.path());
    for (const fs::path& folder : {first.path(), first.temporary()}) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder))) << folder;
      EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    EXPECT_EQ(first.temporary().parent_path(), first.path());
    EXPECT_EQ(first.path().filename().string().substr(0, 2), "ab");
    struct stat by_fd {}, by_path {};
    ASSERT_EQ(::fstat(first.fd(), &by_fd), 0);
    ASSERT_EQ(::stat(first.path().c_str(), &by_path), 0);
    EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
    util::write_file(first.temporary() / "left.txt", "x");
    fs::create_directories(first.profile() / "Default");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(first_path)));
}

TEST(ChildRunFolder, GivesTheChildItsTemporaryFolderAndSettingsInsideTheRun) {
  TempDir dir;
  LongUserFolders folders(dir.path());
  ChildRunFolder run("st");
  {
    ChildOptions options;
    run.give_temporary(options);
    const auto env = env_of(options);
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) EXPECT_EQ(env.at(name), run.temporary().string());
    EXPECT_FALSE(env.count("HOME"));
  }
  const fs::path kept_home = dir.path() / "profile" / "home";
  fs::create_directories(kept_home.parent_path());
  {
    SCOPED_TRACE("a program shown on the desktop keeps the session's runtime folder");
    ChildOptions options;
    run.give_desktop_settings(options, kept_home);
    const auto env = env_of(options);
    EXPECT_EQ(env.at("HOME"), kept_home.string());
    EXPECT_EQ(env.at("XDG_CONFIG_HOME"), (kept_home / ".config").string());
    EXPECT_EQ(env.at("TMPDIR"), run.temporary().string());
    EXPECT_EQ(env.at("GSETTINGS_BACKEND"), "memory");
    EXPECT_FALSE(env.count("XDG_RUNTIME_DIR"));
  }
  for (const std::optional<fs::path>& home : {std::optional<fs::path>(), std::optional(kept_home)}) {
    SCOPED_TRACE(home ? "a home in a kept profile" : "the run's own home");
    ChildOptions options;
    if (home)
      run.give_settings(options, *home);
    else
      run.give_settings(options);
    const auto env = env_of(options);
    const fs::path expected_home = home.value_or(run.path() / "h");
    EXPECT_EQ(env.at("HOME"), expected_home.string());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      EXPECT_TRUE(inside(env.at(name), expected_home)) << name << "=" << env.at(name);
      EXPECT_TRUE(fs::is_directory(env.at(name))) << name;
    }
    EXPECT_TRUE(inside(env.at("XDG_RUNTIME_DIR"), run.path()));
    EXPECT_EQ(mode_of(env.at("XDG_RUNTIME_DIR")), 0700u);
    EXPECT_EQ(env.at("GSETTINGS_BACKEND"), "memory");
    EXPECT_EQ(env.at("TMPDIR"), run.temporary().string());
    // What the child sees: the run's, whatever the user's folders are.
    options.argv = {"sh", "-c", "printf '%s|%s|%s' \"$HOME\" \"$XDG_RUNTIME_DIR\" \"$TMPDIR\""};
    ChildResult result = run_child_to_end(options, std::nullopt);
    EXPECT_EQ(result.stdout_bytes,
              env.at("HOME") + "|" + env.at("XDG_RUNTIME_DIR") + "|" + env.at("TMPDIR"));
  }
}

// The stand-in browser makes its socket below its TMPDIR as Chromium does: given the user's
// 100-character TMPDIR as it is, the socket's address is too long and it stops, and the refusal
// quotes its fatal line first; given its run folder, it starts and writes its settings there,
// and the user's folders hold nothing new afterwards.
TEST(ChildRunFolder, AStandInBrowserStartsWhereTheUsersTemporaryFolderIsLong) {
  TempDir dir;
  LongUserFolders folders(dir.path());
  const auto before = LongUserFolders::entries();
  {
    ChildOptions options;
    options.argv = {HALCYRA_STAND_IN_BROWSER};
    ChildResult result = run_child_to_end(options, std::nullopt);
    EXPECT_EQ(result.exit_code, 133);
    const std::string said = start_failure_text(result.stdout_bytes + result.stderr_bytes);
    EXPECT_TRUE(said.starts_with("[1231/181345.123456:FATAL:process_singleton_posix.cc(1105)] "
                                 "Socket path too long: " +
                                 std::string(std::getenv("TMPDIR")) + "/org.chromium.Chromium."))
        << said;
    EXPECT_NE(said.find("Received signal 5"), std::string::npos) << said;
    EXPECT_LE(said.size(), kStartFailureLimit);
    // The run wrote into the user's own settings: the fault this facility keeps away.
    EXPECT_NE(LongUserFolders::entries(), before);
    fs::remove_all(fs::path(std::getenv("XDG_CONFIG_HOME")) / "stand-in");
    fs::remove_all(fs::path(std::getenv("XDG_CACHE_HOME")) / "stand-in");
    fs::remove_all(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "dconf");
    ASSERT_EQ(LongUserFolders::entries(), before);
  }
  fs::path run_path;
  {
    ChildRunFolder run("sb");
    run_path = run.path();
    ChildOptions options;
    options.argv = {HALCYRA_STAND_IN_BROWSER};
    run.give_settings(options);
    ChildResult result = run_child_to_end(options, std::nullopt);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
    EXPECT_NE(result.stderr_bytes.find("DevTools listening on pipe"), std::string::npos);
    EXPECT_TRUE(fs::exists(run.path() / "h" / ".config" / "stand-in" / "Crash Reports" / "settings.dat"));
    EXPECT_TRUE(fs::exists(run.path() / "h" / ".cache" / "stand-in" / "cache.bin"));
    // GSettings keeps its settings in memory: no dconf file, not even the run's.
    EXPECT_TRUE(fs::is_empty(run.path() / "r"));
  }
  EXPECT_EQ(LongUserFolders::entries(), before);
  EXPECT_FALSE(fs::exists(run_path));
}

// A kept folder, for a browser left open for the user: short enough wherever the user's folders
// lie, the same folder for each run, left in place, never another user's; its settings keep the
// session's runtime folder, where a visible browser's display, bus and sound are.
TEST(KeptChildFolder, IsTheUsersOwnShortFolderKeptBetweenRuns) {
  TempDir dir;
  for (bool long_folders : {true, false}) {
    SCOPED_TRACE(long_folders ? "long folders" : "a short TMPDIR another user wrote first");
    std::optional<LongUserFolders> folders;
    const fs::path shared = dir.path() / "shared";
    const char* saved = std::getenv("TMPDIR");
    const std::string kept_tmpdir = saved ? saved : "";
    if (long_folders) {
      folders.emplace(dir.path());
    } else {
      if (::geteuid() != 0) continue;  // another user is played by root
      fs::create_directory(shared);
      ::chmod(shared.c_str(), 01777);
      testing::plant_foreign_folder(shared / "cr-site");
      ::setenv("TMPDIR", shared.c_str(), 1);
    }
    fs::path first;
    {
      KeptChildFolder kept("cr-site");
      first = kept.path();
      EXPECT_LE(kept.temporary().string().size() + kChildSocketMargin, kSocketPathLimit);
      EXPECT_EQ(mode_of(kept.path()), 0700u);
      EXPECT_EQ(mode_of(kept.temporary()), 0700u);
      if (!long_folders) {
        EXPECT_EQ(kept.path(), shared / ("cr-site-" + std::to_string(::geteuid())));
      }
      const fs::path home = dir.path() / "profile" / "home";
      fs::create_directories(home.parent_path());
      ChildOptions options;
      kept.give_settings(options, home);
      const auto env = env_of(options);
      EXPECT_EQ(env.at("HOME"), home.string());
      EXPECT_EQ(env.at("XDG_CONFIG_HOME"), (home / ".config").string());
      EXPECT_EQ(env.at("TMPDIR"), kept.temporary().string());
      EXPECT_EQ(env.at("GSETTINGS_BACKEND"), "memory");
      EXPECT_FALSE(env.count("XDG_RUNTIME_DIR"));
    }
    EXPECT_TRUE(fs::is_directory(first / "t"));
    EXPECT_EQ(KeptChildFolder("cr-site").path(), first);
    fs::remove_all(first);  // outside the test's own folder where the folders were long
    if (saved)
      ::setenv("TMPDIR", kept_tmpdir.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  EXPECT_THROW(KeptChildFolder("a/b"), util::FileError);
  EXPECT_THROW(KeptChildFolder(std::string(kKeptChildFolderNameLimit + 1, 'x')), util::FileError);
}

// A TMPDIR that may not hold this user's run folders is passed over for the next place, and the
// child is still given an absolute TMPDIR inside its run: one another user owns or anyone may
// write without the sticky bit (they could rename the run folder away and put theirs in its
// place), a file, a missing folder, a relative path and one with a byte that is not UTF-8
// (children take it as text and in file:// URLs). This user's own, or a sticky one, is taken.
TEST(ChildRunFolder, ATmpdirThatMayNotHoldRunFoldersIsPassedOver) {
  TempDir dir;
  const std::string base = dir.path().string();
  struct Case {
    const char* what;
    std::string tmpdir;
    bool taken;
    const char* why;  // in the refusal's text, when passed over
  };
  std::vector<Case> cases = {
      {"this user's own", base + "/own", true, ""},
      {"this user's own and sticky, open to all", base + "/sticky", true, ""},
      {"open to all without the sticky bit", base + "/open", false, "not sticky"},
      {"a file", base + "/file", false, "not a folder"},
      {"read-only", base + "/readonly", false, "read-only"},
      {"a missing folder", base + "/missing", false, "No such file"},
      {"a relative path", "reltmp", false, "not an absolute path"},
      {"a byte that is not UTF-8", base + "/caf\xe9", false, "not valid UTF-8"},
  };
  fs::create_directory(base + "/own");
  fs::create_directory(base + "/sticky");
  ::chmod((base + "/sticky").c_str(), 01777);
  fs::create_directory(base + "/open");
  ::chmod((base + "/open").c_str(), 0777);
  util::write_file(base + "/file", "x");
  fs::create_directory(base + "/readonly");
  ::chmod((base + "/readonly").c_str(), 0555);
  fs::create_directory(base + "/caf\xe9");
  if (::geteuid() == 0) {
    cases.push_back({"another user's, open to all", base + "/theirs", false, "another user's"});
    testing::plant_foreign_folder(base + "/theirs");
  }
  const char* saved = std::getenv("TMPDIR");
  const std::string kept = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    const std::string refusal = util::temporary_place_refusal(c.tmpdir);
    EXPECT_EQ(refusal.empty(), c.taken) << refusal;
    if (!c.taken) {
      EXPECT_NE(refusal.find(c.why), std::string::npos) << refusal;
    }
    {
      ChildRunFolder run("t");
      EXPECT_EQ(run.path().parent_path() == fs::path(c.tmpdir), c.taken) << run.path();
      EXPECT_EQ(util::system_temporary_folder() == fs::path(c.tmpdir), c.taken);
      ChildOptions options;
      run.give_temporary(options);
      const std::string given = env_of(options).at("TMPDIR");
      EXPECT_TRUE(given.starts_with("/")) << given;
      EXPECT_TRUE(util::is_valid_utf8(given)) << given;
      EXPECT_EQ(given, run.temporary().string());
    }
    for (const std::string& folder : {base + "/own", base + "/sticky", base + "/open"})
      EXPECT_TRUE(fs::is_empty(folder)) << folder;
  }
  if (saved)
    ::setenv("TMPDIR", kept.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_FALSE(fs::exists("reltmp"));
}

// A drain that keeps reasons past its limit: a browser's fatal line said before (or after)
// far more output than the limit is still in what the drain holds, with its last lines, and the
// whole stays bounded.
TEST(OutputDrain, PastItsLimitKeepsTheReasonLinesAndTheLastLines) {
  const std::string noise =
      "i=0; while [ $i -lt 20000 ]; do echo \"[1:2:INFO:chatter.cc(1)] line $i of nothing\" >&2; "
      "i=$((i+1)); done; ";
  for (const bool reason_first : {true, false}) {
    SCOPED_TRACE(reason_first ? "the reason first" : "the reason last");
    const std::string reason = "echo '[1:1:FATAL:x.cc(1)] the reason' >&2; ";
    ChildOptions options;
    options.argv = {"sh", "-c", (reason_first ? reason + noise : noise + reason) + "echo done"};
    ChildProcess child = ChildProcess::spawn(options);
    OutputDrain drain(child, 64 * 1024, OutputDrain::kOutputReasons);
    child.wait();
    drain.wait();
    auto [out, err] = drain.take();
    EXPECT_LE(out.size() + err.size(), 64u * 1024 + 64 * 1024);
    EXPECT_EQ(out, "done\n");
    const std::string said = start_failure_text(err + out);
    EXPECT_TRUE(said.starts_with("[1:1:FATAL:x.cc(1)] the reason\n")) << said.substr(0, 200);
    EXPECT_TRUE(said.ends_with("line 19999 of nothing\ndone")) << said;
  }
}

// A run to the end that keeps reasons past its limit: neither killed nor refused for its
// output, each stream's fatal line is kept wherever it came, with its last lines, and the whole
// stays bounded; a silent exit still says so with its code.
TEST(RunChildToEnd, PastItsLimitKeepsTheReasonLinesAndTheLastLines) {
  const std::string noise =
      "yes '[1:2:INFO:chatter.cc(1)] a line of nothing' | head -n 70000 >&2; "
      "yes 'out of nothing' | head -n 200000; ";
  struct Case {
    const char* what;
    std::string script;
    std::string lead;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"the reason first", "echo 'Error: the reason' >&2; " + noise + "echo last >&2; exit 3",
       "Error: the reason\n", "out of nothing"},
      {"the reason last", noise + "echo 'Fatal exception: Signal 6' >&2; exit 3",
       "Fatal exception: Signal 6\n", "out of nothing"},
      {"silent", "exit 3", "程序没有任何输出便退出了（退出码 3）", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildOptions options;
    options.argv = {"sh", "-c", c.script};
    options.keep_reasons_past_limit = true;
    options.output_limit = 256 * 1024;
    ChildResult result = run_child_to_end(options, std::nullopt);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_LE(result.stdout_bytes.size() + result.stderr_bytes.size(), 256u * 1024 + 64 * 1024);
    const std::string said =
        exit_failure_text(result.stderr_bytes, result.stdout_bytes, result.exit_code);
    EXPECT_TRUE(said.starts_with(c.lead)) << said.substr(0, 200);
    EXPECT_TRUE(said.ends_with(c.tail)) << said.substr(said.size() - std::min<std::size_t>(said.size(), 200));
  }
  // Without it the limit is still a refusal.
  ChildOptions plain;
  plain.argv = {"sh", "-c", noise};
  plain.output_limit = 256 * 1024;
  EXPECT_THROW(run_child_to_end(plain, std::nullopt), OutputLimitError);
}

TEST(StartFailureText, LeadsWithTheReasonThenTheLastLines) {
  const std::string noise = [] {
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "#" + std::to_string(i) + " 0x55d1 (/usr/lib/chromium/chromium+0x87c4)\n";
    return lines;
  }();
  struct Case {
    const char* what;
    std::string output;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a fatal line after a harmless one, before noise",
       "/usr/bin/chromium: 9: [: 1: unexpected operator\n[1:FATAL:x.cc(1)] Socket path too long: /a\n"
       "tail one\ntail two\n",
       2000, "[1:FATAL:x.cc(1)] Socket path too long: /a\n/usr/bin/chromium: 9: [: 1: unexpected operator\n"
             "tail one\ntail two"},
      {"no reason line: the last lines that fit", "one\ntwo\nthree\nfour\n", 11, "three\nfour"},
      {"reasons each once, the fatal ones before the errors",
       "start\nError: Parse error on line 2:\nfatal: not a git repository\nError: Parse error on line 2:\n"
       "[7:ERROR:dbus/bus.cc(405)] Failed to connect to the bus\n[7:FATAL:x.cc(9)] why\n",
       2000, "fatal: not a git repository\n[7:FATAL:x.cc(9)] why\nError: Parse error on line 2:\n"
             "[7:ERROR:dbus/bus.cc(405)] Failed to connect to the bus\nstart"},
      {"carriage returns and blank lines", "\r\n  \nprogress 10%\rprogress 99%\r\nerror: no space\n\n", 2000,
       "error: no space\nprogress 10%\nprogress 99%"},
      {"a reason longer than the limit is cut and marked", "x\n" + std::string(50, 'E') + " FATAL\n", 20,
       std::string(17, 'E') + "…"},
      {"the last lines after a long noise stay within the limit", "FATAL: why\n" + noise, 100,
       ""},  // checked below
      {"nothing said", "", 2000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = start_failure_text(c.output, c.limit);
    EXPECT_LE(text.size(), c.limit);
    if (c.expected.empty() && !c.output.empty()) {
      EXPECT_TRUE(text.starts_with("FATAL: why\n")) << text;
      EXPECT_TRUE(text.ends_with("#199 0x55d1 (/usr/lib/chromium/chromium+0x87c4)")) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
  // A cut never splits a character, and invalid bytes are replaced.
  const std::string text = start_failure_text("FATAL 中文中文中文\n\xff tail\n", 14);
  EXPECT_TRUE(util::is_valid_utf8(text)) << text;
  EXPECT_EQ(text, "FATAL 中…");
}

}  // namespace
}  // namespace halcyra::platform
