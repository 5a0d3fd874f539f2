// The state git's own quoted-output test builds (t3902-quoted.sh: names with a line feed, a tab,
// a double quote, blanks and CJK characters, in two commits and a modified work tree), made by
// running that script's own setup step with sh, and the read commands' answers compared with git's
// NUL-separated output on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/child_process.hpp"
#include "tests/features/zulk_git/suite/suite_fixture.hpp"
#include "tests/support/real_material.hpp"

namespace halcyra::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of_file(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines from the first that equals `from` up to (without) the first after it that begins
// with `until`; empty when `from` is not there.
std::string lines_between(const std::vector<std::string>& lines, const std::string& from,
                          const std::string& until, bool include_end = false) {
  std::string text;
  bool inside = false;
  for (const std::string& line : lines) {
    if (!inside && line == from) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.rfind(until, 0) == 0) {
      if (include_end) text += line + "\n";
      return text;
    }
    text += line + "\n";
  }
  return {};
}

std::set<std::string> nul_set(const std::string& text) {
  std::set<std::string> records;
  std::string current;
  for (char c : text) {
    if (c != '\0') {
      current += c;
      continue;
    }
    records.insert(current);
    current.clear();
  }
  if (!current.empty()) records.insert(current);
  return records;
}

using RealMaterialGit = SuiteGitTest;

TEST_F(RealMaterialGit, GitsQuotedOutputStateReadsAsGitWritesIt) {
  REAL_MATERIAL_OR_SKIP(git_source, "git");
  const fs::path script = git_source / "t" / "t3902-quoted.sh";
  const std::vector<std::string> lines = lines_of_file(script);
  ASSERT_FALSE(lines.empty()) << script;
  // The script's variables, its name list and its setup step, as it runs them under test-lib
  // (which gives LF).
  std::string shell = "LF='\n'\n";
  for (const std::string& line : lines)
    if (line.rfind("FN=", 0) == 0 || line.rfind("GN=", 0) == 0 || line.rfind("HT=", 0) == 0 ||
        line.rfind("DQ=", 0) == 0)
      shell += line + "\n";
  const std::string names = lines_between(lines, "for_each_name () {", "}");
  const std::string setup = lines_between(lines, "test_expect_success 'setup' '", "'");
  ASSERT_FALSE(names.empty());
  ASSERT_FALSE(setup.empty());
  shell += "for_each_name () {\n" + names + "}\nset -e\n" + setup;

  platform::ChildOptions options;
  options.argv = {"sh", "-c", shell};
  options.cwd = repo_.root();
  options.env = {{"LC_ALL", "C.UTF-8"}, {"GIT_EDITOR", "true"}};
  auto run = platform::run_child_to_end(options, std::nullopt);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_bytes;

  const std::set<std::string> tracked = nul_set(repo_.git({"ls-files", "-z"}));
  ASSERT_GE(tracked.size(), 11u);
  std::size_t compared = 0;

  // Grep of the work tree ("modified") and of HEAD ("second").
  for (const auto& [word, rev] : {std::pair<const char*, const char*>{"modified", nullptr},
                                  std::pair<const char*, const char*>{"second", "HEAD"}}) {
    json::Json args = {{"query", word}, {"ignoreCase", false}};
    args["rev"] = rev ? json::Json(rev) : json::Json(nullptr);
    std::vector<std::string> git_args = {"grep", "-z", "-l", word};
    if (rev) git_args.push_back(rev);
    std::set<std::string> expected;
    for (std::string name : nul_set(repo_.git(git_args)))
      expected.insert(rev ? name.substr(std::string(rev).size() + 1) : name);
    std::set<std::string> got;
    for (const json::Json& hit : call("zulkGitGrep", args)) got.insert(hit["path"]);
    EXPECT_EQ(got, expected) << word;
    EXPECT_EQ(got, tracked) << word;
    compared += got.size();
  }

  // The last commit's files and the history's subjects.
  const json::Json info = call("zulkGitCommitInfo", {{"hash", "HEAD"}});
  std::set<std::string> files;
  for (const json::Json& file : info["files"]) files.insert(file["path"]);
  EXPECT_EQ(files, nul_set(repo_.git({"diff-tree", "-z", "-r", "--name-only", "HEAD^", "HEAD"})));
  compared += files.size();
  const json::Json page = call("zulkGitHistory", {{"query", json::Json::object()}});
  ASSERT_EQ(page["commits"].size(), 2u);
  EXPECT_EQ(page["commits"][0]["subject"], "Second");

  // The quick status of the modified work tree.
  std::set<std::string> changed;
  for (const std::string& entry : nul_set(repo_.git({"status", "--porcelain", "-z"})))
    changed.insert(entry.substr(3));
  std::set<std::string> listed;
  const json::Json status = call("zulkGitStatus", json::Json::object());
  for (const json::Json& file : status["changes"]) listed.insert(file["path"]);
  EXPECT_EQ(listed, changed) << status.dump();
  compared += listed.size();

  std::printf("t3902-quoted.sh setup: %zu tracked names, %zu answers compared with git\n",
              tracked.size(), compared);
}

}  // namespace
}  // namespace halcyra::testing
