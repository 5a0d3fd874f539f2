// The working-tree, history and stash commands on real repositories: a sandbox HOME and
// global configuration, an application to call the commands through as the front end does,
// and one repository with user settings.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_support.hpp"
#include "tests/features/zulk_git/git_fixture.hpp"
#include "features/zulk_git/internal/status_cache.hpp"

namespace halcyra::testing {

class SuiteGitTest : public ::testing::Test {
 protected:
  SuiteGitTest() {
    ::setenv("GIT_CONFIG_GLOBAL", (sandbox_.home() / ".gitconfig").c_str(), 1);
    repo_.init();
  }

  // A call that must resolve; its value.
  json::Json call(const std::string& name, json::Json args) {
    args["repoPath"] = repo_.root_text();
    InvokeResult result = app_.invoke(name, args);
    EXPECT_TRUE(result.ok) << name << ": " << result.error;
    return result.value;
  }
  // A call that must be rejected; its text.
  std::string reject(const std::string& name, json::Json args) {
    if (!args.contains("repoPath")) args["repoPath"] = repo_.root_text();
    InvokeResult result = app_.invoke(name, args);
    EXPECT_FALSE(result.ok) << name << " resolved with " << result.value.dump();
    return result.error;
  }

  zulk_git::internal::StatusCache& cache() {
    return zulk_git::internal::StatusCache::of(app_.app());
  }
  // Puts an entry under the root's text so a test can see whether a command dropped it.
  void mark_cache() { cache().put(repo_.root_text(), {{}, std::nullopt, false, 0}); }
  bool cache_marked() {
    return cache().get(repo_.root_text(), 0).has_value();
  }

  std::string head() const { return trimmed(repo_.git({"rev-parse", "HEAD"})); }
  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  GitSandbox sandbox_;
  TestApp app_;
  GitRepo repo_;
};

}  // namespace halcyra::testing
