// Quick git operations on real repositories: a sandbox HOME and global git configuration
// file, and an application to call the commands through as the front end does.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_support.hpp"
#include "tests/features/zulk_git/git_fixture.hpp"
#include "features/zulk_git/internal/status_cache.hpp"

namespace halcyra::testing {

class QuickGitTest : public ::testing::Test {
 protected:
  QuickGitTest() {
    ::setenv("GIT_CONFIG_GLOBAL", (sandbox_.home() / ".gitconfig").c_str(), 1);
    // A backstop only: the network tests use a port nobody listens on and fail at once.
    ::setenv("HALCYRA_GIT_NETWORK_TIMEOUT_SECS", "30", 1);
  }

  // Calls a command that must resolve (quick operations carry failures in their records).
  json::Json call(const std::string& name, const json::Json& args) {
    InvokeResult result = app_.invoke(name, args);
    EXPECT_TRUE(result.ok) << name << ": " << result.error;
    return result.value;
  }

  // The application's quick-status cache, the one the commands use.
  zulk_git::internal::StatusCache& cache() {
    return zulk_git::internal::StatusCache::of(app_.app());
  }

  // A committed repository with user settings.
  static void seed(GitRepo& repo) { repo.init().commit_file("README.md", "hello\n", "first"); }

  GitSandbox sandbox_;
  TestApp app_;
};

}  // namespace halcyra::testing
