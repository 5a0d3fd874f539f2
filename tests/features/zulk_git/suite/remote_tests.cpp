// Remotes, fetch, pull and push through the IPC commands: local bare repositories as
// remotes, and the test sshd of scripts/test-services for the ssh:// transport.
#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "features/zulk_git/suite/runner.hpp"
#include "tests/features/ssh_client/support/ssh_server_env.hpp"
#include "tests/features/zulk_git/suite/ref_fixture.hpp"

namespace halcyra::testing {
namespace {

using json::Json;

class RemoteCommands : public RefsGitTest {
 protected:
  RemoteCommands() { repo_.commit_file("a.txt", "a\n", "first"); }
};

TEST_F(RemoteCommands, BadNamesAndUrlsAreRefusedBeforeGitRuns) {
  struct Case {
    const char* command;
    const char* name;
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"zulkGitRemoteAdd", "-x", "/r", "非法远程名: -x"},
      {"zulkGitRemoteAdd", "  ", "/r", "非法远程名:   "},
      {"zulkGitRemoteAdd", "or igin", "/r", "非法远程名: or igin"},
      {"zulkGitRemoteAdd", "a:b", "/r", "非法远程名: a:b"},
      {"zulkGitRemoteAdd", "orígin", "/r", "非法远程名: orígin"},
      {"zulkGitRemoteAdd", "o\x01", "/r", "非法远程名: o\x01"},
      {"zulkGitRemoteAdd", "-x", "ext::sh", "非法远程名: -x"},  // the name is checked first
      {"zulkGitRemoteAdd", "ok", "-u/r", "非法仓库地址: -u/r"},
      {"zulkGitRemoteAdd", "ok", " \t ", "非法仓库地址:  \t "},
      {"zulkGitRemoteAdd", "ok", "ext::sh -c touch%20x", "非法仓库地址: ext::sh -c touch%20x"},
      {"zulkGitRemoteAdd", "ok", "  EXT::sh", "非法仓库地址:   EXT::sh"},
      {"zulkGitRemoteAdd", "ok", "\teXt::sh", "非法仓库地址: \teXt::sh"},
      {"zulkGitRemoteAdd", "ok", "/r\nfetch", "非法仓库地址: /r\nfetch"},
      {"zulkGitRemoteAdd", "ok", "/r\x7f", "非法仓库地址: /r\x7f"},
      {"zulkGitRemoteAdd", "ok", "/r\u0085x", "非法仓库地址: /r\u0085x"},
      {"zulkGitRemoteSetUrl", "ok", " ext::x", "非法仓库地址:  ext::x"},
      {"zulkGitRemoteSetUrl", "a b", "/r", "非法远程名: a b"},
  };
  log_git_runs();
  for (const Case& c : cases) {
    EXPECT_EQ(reject(c.command, {{"name", c.name}, {"url", c.url}}), c.text) << c.name << c.url;
    EXPECT_EQ(git_log(), std::vector<std::string>{}) << c.name << c.url;
  }
  EXPECT_EQ(reject("zulkGitRemoteRemove", {{"name", "-f"}}), "非法远程名: -f");
  EXPECT_EQ(reject("zulkGitRemoteRename", {{"name", "ok"}, {"newName", "new name"}}),
            "非法远程名: new name");
  EXPECT_EQ(git_log(), std::vector<std::string>{});
  EXPECT_EQ(repo_.git({"remote"}), "");
}

TEST_F(RemoteCommands, RemotesAreAddedTrimmedAndListedByTheBytesOfTheirNames) {
  EXPECT_EQ(call("zulkGitRemotes", Json::object()), Json::array());
  log_git_runs();
  call("zulkGitRemoteAdd", {{"name", " spaced "}, {"url", " \t/srv/with blank.git \n"}});
  EXPECT_EQ(git_log(), (std::vector<std::string>{
                           "[remote][add][spaced][/srv/with blank.git]"}));
  for (const char* name : {"zeta", "alpha", "Alpha", "al", "_u", "9.x/y"})
    call("zulkGitRemoteAdd", {{"name", name}, {"url", std::string("/srv/") + name}});
  repo_.git({"remote", "set-url", "--push", "zeta", "/push/one"});
  repo_.git({"remote", "set-url", "--add", "--push", "zeta", "/push/two"});
  EXPECT_NE(reject("zulkGitRemoteAdd", {{"name", "zeta"}, {"url", "/x"}}).find("already exists"),
            std::string::npos);

  Json remotes = call("zulkGitRemotes", Json::object());
  std::vector<std::string> names;
  for (const Json& r : remotes) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"9.x/y", "Alpha", "_u", "al", "alpha", "spaced",
                                             "zeta"}));
  EXPECT_EQ(remotes[5]["fetchUrl"], "/srv/with blank.git");
  EXPECT_EQ(remotes[5]["pushUrl"], "/srv/with blank.git");
  EXPECT_EQ(remotes[6]["fetchUrl"], "/srv/zeta");
  EXPECT_EQ(remotes[6]["pushUrl"], "/push/two");

  mark_cache();
  call("zulkGitRemoteRename", {{"name", " al "}, {"newName", "beta"}});
  call("zulkGitRemoteSetUrl", {{"name", "beta"}, {"url", " /srv/beta "}});
  call("zulkGitRemoteRemove", {{"name", "alpha"}});
  EXPECT_TRUE(cache_marked());
  EXPECT_EQ(trimmed(repo_.git({"remote", "get-url", "beta"})), "/srv/beta");
  EXPECT_NE(reject("zulkGitRemoteRemove", {{"name", "alpha"}}).find("No such remote"),
            std::string::npos);
}

TEST_F(RemoteCommands, FetchPullAndPushWithALocalBareRemote) {
  GitRepo bare;
  bare.git({"init", "-q", "--bare", "-b", "main"});
  repo_.git({"remote", "add", "origin", bare.root_text()});
  log_git_runs();

  // The first push sets the upstream; "Force" is no force mode.
  std::string pushed = call("zulkGitPushAdvanced",
                            {{"options", {{"branch", "main"}, {"setUpstream", true},
                                          {"force", "Force"}}}});
  EXPECT_NE(pushed.find("main -> main"), std::string::npos) << pushed;
  EXPECT_EQ(git_log(), (std::vector<std::string>{"[push][--set-upstream][origin][main]"}));
  EXPECT_EQ(trimmed(repo_.git({"rev-parse", "--abbrev-ref", "main@{upstream}"})), "origin/main");
  EXPECT_EQ(trimmed(bare.git({"rev-parse", "main"})), head());

  EXPECT_EQ(reject("zulkGitFetch", {{"options", {{"remote", "-x"}}}}), "非法远程名: -x");
  EXPECT_EQ(git_log(), std::vector<std::string>{});
  EXPECT_NE(reject("zulkGitFetch", {{"options", {{"prune", "yes"}}}}).find("options"),
            std::string::npos);
  advance(bare, "remote.txt", "from the remote\n");
  mark_cache();
  std::string fetched = call("zulkGitFetch", {{"options", {{"remote", " origin "},
                                                           {"prune", true}, {"tags", true}}}});
  EXPECT_NE(fetched.find("main       -> origin/main"), std::string::npos) << fetched;
  EXPECT_FALSE(cache_marked());
  call("zulkGitFetch", {{"options", {{"remote", "-x"}, {"all", true}}}});
  EXPECT_EQ(git_log(), (std::vector<std::string>{"[fetch][--prune][--tags][origin]",
                                                 "[fetch][--all]"}));
  EXPECT_EQ(call("zulkGitRefs", Json::object())["local"][0]["behind"], 1);
  git_log();

  EXPECT_EQ(reject("zulkGitPull", {{"options", {{"remote", "origin"}, {"branch", "a b"}}}}),
            "非法引用: a b");
  Json pulled = call("zulkGitPull", {{"options", {{"remote", "origin"}, {"branch", " main "},
                                                  {"ffOnly", true}}}});
  EXPECT_EQ(pulled["conflicts"], false);
  EXPECT_TRUE(std::filesystem::exists(repo_.root() / "remote.txt"));
  EXPECT_EQ(git_log().at(0), "[pull][--no-rebase][--ff-only][origin][main]");

  repo_.commit_file("local.txt", "local\n", "local work");
  call("zulkGitPushAdvanced",
       {{"options", {{"branch", "main"}, {"remoteBranch", "release"}, {"force", "lease"}}}});
  EXPECT_EQ(git_log(), (std::vector<std::string>{
                           "[push][--force-with-lease][origin][refs/heads/main:refs/heads/release]"}));
  EXPECT_EQ(trimmed(bare.git({"rev-parse", "release"})), head());
  call("zulkGitPushAdvanced", {{"options", Json::object()}});
  EXPECT_EQ(git_log(), (std::vector<std::string>{"[push][origin][HEAD]"}));
  EXPECT_EQ(trimmed(bare.git({"rev-parse", "main"})), head());
}

TEST_F(RemoteCommands, PullThatStopsOnConflictsResolvesWithConflicts) {
  GitRepo bare;
  bare.git({"init", "-q", "--bare", "-b", "main"});
  repo_.git({"remote", "add", "origin", bare.root_text()});
  repo_.git({"push", "-q", "origin", "main"});
  advance(bare, "a.txt", "remote side\n");
  repo_.commit_file("a.txt", "local side\n", "local");
  mark_cache();
  Json pulled = call("zulkGitPull", {{"options", {{"remote", "origin"}, {"branch", "main"}}}});
  EXPECT_EQ(pulled["conflicts"], true) << pulled.dump();
  EXPECT_NE(pulled["output"].get<std::string>().find("CONFLICT"), std::string::npos);
  EXPECT_FALSE(cache_marked());
  repo_.git({"merge", "--abort"});
  EXPECT_NE(reject("zulkGitPull", {{"options", {{"remote", "origin"}, {"branch", "nope"}}}})
                .find("nope"),
            std::string::npos);
}

// ---- the ssh:// transport ------------------------------------------------------------------

class SshRemote : public RemoteCommands {
 protected:
  void SetUp() override {
    env_ = ssh_test_services();
    if (env_["SSH_TEST_PORT"].empty()) GTEST_SKIP() << "no test sshd (scripts/test-services)";
    // A folder the sshd's test user can reach, holding a bare repository it owns.
    char pattern[] = "/tmp/halcyra-git-ssh-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    shared_ = pattern;
    ::chmod(shared_.c_str(), 0755);
    bare_path_ = shared_ / "remote.git";
    std::filesystem::create_directories(bare_path_);
    platform::ChildOptions init;
    init.argv = {"git", "init", "-q", "--bare", "-b", "main", bare_path_.string()};
    ASSERT_EQ(platform::run_child_to_end(init, std::nullopt).exit_code, 0);
    if (::geteuid() == 0) {
      const passwd* user = ::getpwnam(env_["SSH_TEST_USER"].c_str());
      ASSERT_NE(user, nullptr);
      for (const auto& entry : std::filesystem::recursive_directory_iterator(bare_path_))
        ASSERT_EQ(::lchown(entry.path().c_str(), user->pw_uid, user->pw_gid), 0);
      ASSERT_EQ(::lchown(bare_path_.c_str(), user->pw_uid, user->pw_gid), 0);
    }
    url_ = "ssh://" + env_["SSH_TEST_USER"] + "@" + env_["SSH_TEST_HOST"] + ":" +
           env_["SSH_TEST_PORT"] + bare_path_.string();
  }
  void TearDown() override {
    ::unsetenv("GIT_SSH_COMMAND");
    if (!shared_.empty()) std::filesystem::remove_all(shared_);
  }
  // ssh with the test key, host key not checked (a throwaway sshd), never prompting.
  void use_key() {
    const std::string command = "ssh -o BatchMode=yes -o StrictHostKeyChecking=no "
                                "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
                                "-o IdentitiesOnly=yes -i " +
                                env_["SSH_TEST_ED25519_KEY"];
    ::setenv("GIT_SSH_COMMAND", command.c_str(), 1);
  }

  std::map<std::string, std::string> env_;
  std::filesystem::path shared_, bare_path_;
  std::string url_;
};

TEST_F(SshRemote, PushAndFetchOverSsh) {
  use_key();
  call("zulkGitRemoteAdd", {{"name", "far"}, {"url", url_}});
  std::string pushed = call("zulkGitPushAdvanced",
                            {{"options", {{"remote", "far"}, {"branch", "main"},
                                          {"setUpstream", true}}}});
  EXPECT_NE(pushed.find("main -> main"), std::string::npos) << pushed;
  platform::ChildOptions show;
  show.argv = {"git", "--git-dir", bare_path_.string(), "rev-parse", "main"};
  EXPECT_EQ(trimmed(platform::run_child_to_end(show, std::nullopt).stdout_bytes), head());

  repo_.git({"update-ref", "-d", "refs/remotes/far/main"});
  call("zulkGitFetch", {{"options", {{"remote", "far"}}}});
  EXPECT_EQ(trimmed(repo_.git({"rev-parse", "far/main"})), head());
}

// A remote that asks for a password fails at once, even when the calling process has a
// controlling terminal that git or ssh could prompt on: git runs in a session of its own.
TEST_F(SshRemote, CredentialRequestFailsAtOnceUnderATerminal) {
  ::setenv("GIT_SSH_COMMAND",
           "ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
           "-o PubkeyAuthentication=no -o PreferredAuthentications=password,keyboard-interactive",
           1);
  const std::string root = repo_.root_text();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child takes a pseudo-terminal as its controlling terminal, then fetches.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::setsid() < 0) _exit(3);
    int slave = ::open(::ptsname(master), O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) _exit(4);
    ::dup2(slave, 0);
    if (::open("/dev/tty", O_RDWR) < 0) _exit(5);  // the terminal is really there
    try {
      zulk_git::suite::run_git_text(root, {"fetch", url_});
      _exit(1);  // fetched without credentials: unexpected
    } catch (const util::Error& e) {
      _exit(std::string(e.what()).find("Permission denied") != std::string::npos ? 0 : 2);
    } catch (...) {
      _exit(6);
    }
  }
  int status = 0;
  pid_t done = 0;
  for (int waited = 0; waited < 600 && done == 0; ++waited) {  // at most 60 s
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the fetch waited for a password";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace halcyra::testing
