// The reference, remote, flow, submodule, subtree and LFS commands on real repositories: the
// suite fixture plus bare "remote" repositories on the local disk and a git wrapper that
// records every argument list the commands run, so a test can show what git was (or was
// not) asked to do.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/features/zulk_git/suite/suite_fixture.hpp"

namespace halcyra::testing {

class RefsGitTest : public SuiteGitTest {
 protected:
  ~RefsGitTest() override { ::unsetenv("QUENTARO_GIT_PATH"); }

  // From now on every git run of the commands is logged; git_log() reads the runs since.
  void log_git_runs() {
    auto script = scripts_.path() / "git";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '"
                          << log_path().string() << "'\necho >> '" << log_path().string()
                          << "'\nexec git \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("QUENTARO_GIT_PATH", script.c_str(), 1);
    std::ofstream(log_path(), std::ios::trunc);
  }
  // The logged runs, one "[arg][arg]..." line each, without the repository checks
  // (rev-parse) and the validators' check-ref-format runs.
  std::vector<std::string> git_log() const {
    std::ifstream in(log_path());
    std::vector<std::string> runs;
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("[rev-parse]", 0) != 0 && line.rfind("[check-ref-format]", 0) != 0)
        runs.push_back(line);
    std::ofstream(log_path(), std::ios::trunc);
    return runs;
  }

  // A bare repository with branch main holding one commit (made through a scratch clone).
  std::string make_bare_remote(GitRepo& bare, const std::string& file = "remote.txt") {
    bare.git({"init", "-q", "--bare", "-b", "main"});
    GitRepo seed;
    seed.init();
    seed.commit_file(file, "from the remote\n", "remote root");
    seed.git({"push", "-q", bare.root_text(), "main"});
    return bare.root_text();
  }

  // Adds a commit with the file to the bare repository's main (through a scratch clone).
  void advance(GitRepo& bare, const std::string& file, const std::string& content) {
    GitRepo scratch;
    scratch.git({"clone", "-q", bare.root_text(), "."});
    scratch.git({"config", "user.name", "Tester"});
    scratch.git({"config", "user.email", "tester@example.com"});
    scratch.commit_file(file, content, "advance");
    scratch.git({"push", "-q", "origin", "HEAD:main"});
  }

  std::string config(const std::string& key) const {
    return trimmed(repo_.git({"config", "--local", "--get", key}, false));
  }

  std::filesystem::path log_path() const { return scripts_.path() / "git-runs.log"; }
  TempDir scripts_;
};

}  // namespace halcyra::testing
