// Real git repositories for the tests, built with git in temporary folders. The process's
// HOME points into a sandbox first, so nothing (a --global write included) reaches the
// user's own configuration.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/child_process.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

class GitSandbox {
 public:
  GitSandbox() {
    std::filesystem::create_directories(home_.path());
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / ".config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("QUENTARO_GIT_PATH");
  }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  TempDir home_;
};

// What a git run gave, whatever it answered: whether it exited 0, and both its outputs.
struct GitOutcome {
  bool ok = false;
  std::string out;
};

// Runs git in a folder as the repositories below do (C.UTF-8, no editor), with more of the
// environment when given, and answers its outcome without judging it.
inline GitOutcome git_outcome(
    const std::filesystem::path& dir, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
  platform::ChildOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir;
  options.env = {{"LC_ALL", "C.UTF-8"}, {"GIT_EDITOR", "true"}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  auto result = platform::run_child_to_end(options, std::nullopt);
  return {result.exit_code == 0, result.stdout_bytes + result.stderr_bytes};
}

// Runs git as git_outcome does; the test fails when git does. What it printed.
inline std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  GitOutcome outcome = git_outcome(dir, args);
  EXPECT_TRUE(outcome.ok) << "git " << args[0] << " in " << dir << ": " << outcome.out;
  return outcome.out;
}

// A file's bytes, "" when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the file whole, making the folders on its way.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class GitRepo {
 public:
  // An empty folder; init() makes it a repository with branch main.
  GitRepo() : root_(std::filesystem::canonical(dir_.path())) {}
  const std::filesystem::path& root() const { return root_; }
  std::string root_text() const { return root_.string(); }

  GitRepo& init() {
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Tester"});
    git({"config", "user.email", "tester@example.com"});
    git({"config", "commit.gpgsign", "false"});
    return *this;
  }

  // Runs git in the repository; the test fails when git does.
  std::string git(const std::vector<std::string>& args, bool expect_success = true) const {
    return run(root_, args, {}, expect_success);
  }

  // Runs git in another folder (a repository inside this one); the test fails when git does.
  static std::string run_in(const std::filesystem::path& dir,
                            const std::vector<std::string>& args) {
    return run(dir, args, {}, true);
  }

  // Runs git with the author and committer dates of what it commits set to `seconds` since
  // 1970, for histories whose dates run against their order.
  std::string git_at(const std::vector<std::string>& args, long seconds) const {
    const std::string date = "@" + std::to_string(seconds) + " +0000";
    return run(root_, args, {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}}, true);
  }

  void write(const std::string& relative, const std::string& content) const {
    write_text(root_ / relative, content);
  }

  void commit_file(const std::string& relative, const std::string& content,
                   const std::string& message) const {
    write(relative, content);
    git({"add", "--", relative});
    git({"commit", "-q", "-m", message});
  }

 private:
  static std::string run(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                         std::vector<std::pair<std::string, std::optional<std::string>>> env,
                         bool expect_success) {
    platform::ChildOptions options;
    options.argv = {"git"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = cwd;
    options.env = {{"LC_ALL", "C.UTF-8"}, {"GIT_EDITOR", "true"}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    auto result = platform::run_child_to_end(options, std::nullopt);
    if (expect_success) {
      EXPECT_EQ(result.exit_code, 0) << "git " << args[0] << ": " << result.stderr_bytes;
    }
    return result.stdout_bytes;
  }

  TempDir dir_;
  std::filesystem::path root_;
};

// Settings of a repository's own .git/config that name programs git would start on a mere
// look (as an archive someone unpacked could carry): core.fsmonitor runs on every status,
// diff or index refresh, and log.showSignature has every log run gpg.program on a signed
// commit, of which the repository gets one. Each program appends a line to `marker`.
inline void plant_repository_programs(const GitRepo& repo, const std::filesystem::path& marker) {
  const std::filesystem::path script = repo.root() / ".git" / "planted.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$0 $*\" >> '" << marker.string() << "'\nexit 1\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  repo.commit_file("a.txt", "one\n", "first");
  // A commit carrying a signature header, made by hand: git verifies it on a log with
  // showSignature.
  const std::string tree = repo.git({"rev-parse", "HEAD^{tree}"});
  const std::string parent = repo.git({"rev-parse", "HEAD"});
  const std::filesystem::path object = repo.root() / ".git" / "signed-commit";
  std::ofstream(object) << "tree " << tree.substr(0, tree.find('\n')) << "\nparent "
                        << parent.substr(0, parent.find('\n'))
                        << "\nauthor T <t@example.com> 1700000000 +0000\n"
                           "committer T <t@example.com> 1700000000 +0000\n"
                           "gpgsig -----BEGIN PGP SIGNATURE-----\n \n wsBcBAABCAAQ\n"
                           " -----END PGP SIGNATURE-----\n\nsigned\n";
  const std::string signed_commit =
      repo.git({"hash-object", "-t", "commit", "-w", object.string()});
  repo.git({"update-ref", "refs/heads/main", signed_commit.substr(0, signed_commit.find('\n'))});
  repo.write("a.txt", "two\n");  // a change for status and diff to find
  repo.git({"config", "core.fsmonitor", script.string()});
  repo.git({"config", "log.showSignature", "true"});
  repo.git({"config", "gpg.program", script.string()});
}

}  // namespace halcyra::testing
