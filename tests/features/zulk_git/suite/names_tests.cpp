// File names that look like patterns, pathspec magic, options or padded text: each is one file,
// as git takes it run literally. Every path-taking command acts on one copy of a repository and
// `git --literal-pathspecs` on another, and the two must end the same (or answer the same),
// while the files the name would have matched as a pattern are left as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "ipc/command_table.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/zulk_git/suite/suite_fixture.hpp"

namespace halcyra::zulk_git::suite {
namespace {

namespace fs = std::filesystem;
using testing::SuiteGitTest;
using testing::TempDir;

using testing::GitOutcome;
using testing::git_ok;
using testing::read_text;
using testing::write_text;

// git run literally: every name is that file alone.
GitOutcome literal_git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "--literal-pathspecs");
  return testing::git_outcome(dir, args);
}

// Everything under a folder, .git left out: "F content" or "D".
std::map<std::string, std::string> tree_of(const fs::path& base) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    tree[it->path().lexically_relative(base).string()] =
        it->is_directory() ? "D" : "F " + read_text(it->path());
  }
  return tree;
}

// What git holds, what is staged, and what lies on the disk.
std::string state_of(const fs::path& repo) {
  std::string text = git_ok(repo, {"ls-files", "-s", "-z"}) + "--\n" +
                     git_ok(repo, {"status", "--porcelain", "-z", "-uall"}) + "--\n";
  for (const auto& [name, entry] : tree_of(repo)) text += name + ": " + entry + "\n";
  return text;
}

void make_repository(const fs::path& repo) {
  fs::create_directories(repo);
  git_ok(repo, {"init", "-q", "-b", "main"});
  git_ok(repo, {"config", "user.name", "Tester"});
  git_ok(repo, {"config", "user.email", "tester@example.com"});
  git_ok(repo, {"config", "commit.gpgsign", "false"});
}

void commit_all(const fs::path& repo, const std::string& message) {
  git_ok(repo, {"add", "-A"});
  git_ok(repo, {"commit", "-q", "-m", message});
}

// A repository whose tracked files a.txt, a1.c, a[1].c, b.md and memo.txt carry edits, and
// whose untracked files are named like the patterns, magic and padded names of the table, each
// beside the files it would match as a pattern.
void make_named_world(const fs::path& repo) {
  make_repository(repo);
  for (const char* name : {"a.txt", "a1.c", "a[1].c", "b.md", "memo.txt", "x/keep.md"})
    write_text(repo / name, std::string(name) + " 1\n");
  commit_all(repo, "first");
  for (const char* name : {"a.txt", "a1.c", "b.md", "memo.txt"})
    write_text(repo / name, std::string(name) + " 2\n");
  commit_all(repo, "second");
  write_text(repo / "a[1].c", "a[1].c 3\n");
  commit_all(repo, "third");
  for (const char* name : {"a.txt", "a1.c", "a[1].c", "b.md", "memo.txt"})
    write_text(repo / name, std::string(name) + " edited\n");
  for (const char* name : {"*.txt", "x/*.txt", "x/u1.txt", "x/u2.txt", "?.md", ":memo.txt",
                           ":!keep.txt", "keep.txt", ":(top)x", "-n", "a.txt ", " a.txt",
                           "u.txt\n", "u.txt"})
    write_text(repo / name, std::string("untracked ") + name + "\n");
}

struct NameCase {
  std::string name;
  bool untracked = true;
  // Files the name would have matched as a pattern or once trimmed: never touched by it.
  std::vector<std::string> others;
};

const std::vector<NameCase>& name_cases() {
  static const std::vector<NameCase> cases = {
      {"*.txt", true, {"a.txt", "keep.txt", "u.txt", "memo.txt"}},
      {"x/*.txt", true, {"x/u1.txt", "x/u2.txt"}},
      {"a[1].c", false, {"a1.c"}},
      {"?.md", true, {"b.md"}},
      {":memo.txt", true, {"memo.txt"}},
      {":!keep.txt", true, {"keep.txt", "u.txt", "x/u1.txt", "a.txt"}},
      {":(top)x", true, {"x/u1.txt", "x/keep.md"}},
      {"-n", true, {}},
      {"a.txt ", true, {"a.txt"}},
      {" a.txt", true, {"a.txt"}},
      {"u.txt\n", true, {"u.txt"}},
      // Plain names, as before.
      {"a.txt", false, {"a1.c"}},
      {"u.txt", true, {"u.txt\n"}},
  };
  return cases;
}

// The names of git's "-z" output.
std::set<std::string> names_of(const std::string& listing) {
  std::set<std::string> names;
  std::size_t start = 0;
  for (std::size_t end; (end = listing.find('\0', start)) != std::string::npos; start = end + 1)
    names.insert(listing.substr(start, end - start));
  return names;
}

bool command_succeeded(const testing::InvokeResult& result) {
  if (!result.ok) return false;
  return !result.value.is_object() || !result.value.contains("success") ||
         result.value["success"] == true;
}

struct ChangeAction {
  std::string name;
  // Run literally on the repository before it is copied (what is there to unstage).
  std::function<std::vector<std::string>(const NameCase&)> prepare;
  std::function<json::Json(const NameCase&)> args;
  std::string command;
  std::function<std::vector<std::string>(const NameCase&)> git;
};

class NamesAgainstGit : public SuiteGitTest {};

TEST_F(NamesAgainstGit, EveryChangingCommandActsOnTheNamedFileAloneAsLiteralGitDoes) {
  auto paths = [](const char* key) {
    return [key](const NameCase& c) {
      json::Json args = {{"paths", json::Json::array()}};
      args[key] = json::Json::array({c.name});
      return args;
    };
  };
  auto file_path = [](const NameCase& c) { return json::Json{{"filePath", c.name}}; };
  auto staged = [](const NameCase& c) {
    return std::vector<std::string>{"add", "-A", "--", c.name};
  };
  const std::vector<ChangeAction> actions = {
      {"discard",
       nullptr,
       [](const NameCase& c) {
         json::Json args = {{"paths", json::Json::array()}, {"untracked", json::Json::array()}};
         args[c.untracked ? "untracked" : "paths"].push_back(c.name);
         return args;
       },
       "zulkGitDiscardPaths",
       [](const NameCase& c) {
         return c.untracked ? std::vector<std::string>{"clean", "-f", "-q", "--", c.name}
                            : std::vector<std::string>{"checkout", "--", c.name};
       }},
      {"stage", nullptr, paths("paths"), "zulkGitStagePaths", staged},
      {"unstage", staged, paths("paths"), "zulkGitUnstagePaths",
       [](const NameCase& c) {
         return std::vector<std::string>{"reset", "-q", "HEAD", "--", c.name};
       }},
      {"quick stage", nullptr, file_path, "zulkGitStage",
       [](const NameCase& c) {
         return std::vector<std::string>{"add", "--", c.name};
       }},
      {"quick unstage", staged, file_path, "zulkGitUnstage",
       [](const NameCase& c) {
         return std::vector<std::string>{"restore", "--staged", "--", c.name};
       }},
      {"quick discard", nullptr, file_path, "zulkGitDiscard",
       [](const NameCase& c) {
         return c.untracked ? std::vector<std::string>{"clean", "-f", "--", c.name}
                            : std::vector<std::string>{"restore", "--", c.name};
       }},
  };

  TempDir sandbox;
  const fs::path base = fs::canonical(sandbox.path());
  const fs::path world = base / "world";
  make_named_world(world);
  int n = 0;
  for (const NameCase& c : name_cases()) {
    for (const ChangeAction& action : actions) {
      SCOPED_TRACE("\"" + c.name + "\", " + action.name);
      const fs::path ours = base / ("ours" + std::to_string(n));
      const fs::path theirs = base / ("git" + std::to_string(n));
      ++n;
      fs::copy(world, ours, fs::copy_options::recursive);
      if (action.prepare) {
        ASSERT_TRUE(literal_git(ours, action.prepare(c)).ok);
      }
      fs::copy(ours, theirs, fs::copy_options::recursive);
      std::map<std::string, std::string> before = tree_of(ours);
      const std::string staged_before = git_ok(ours, {"diff", "--cached", "--name-only", "-z"});

      json::Json args = action.args(c);
      args["repoPath"] = ours.string();
      const testing::InvokeResult result = app_.invoke(action.command, args);
      const GitOutcome reference = literal_git(theirs, action.git(c));
      EXPECT_EQ(command_succeeded(result), reference.ok)
          << (result.ok ? result.value.dump() : result.error) << "\ngit: " << reference.out;
      EXPECT_EQ(state_of(ours), state_of(theirs));

      // The files a pattern would have caught: content and index entry as they were.
      std::map<std::string, std::string> after = tree_of(ours);
      const std::string staged_after = git_ok(ours, {"diff", "--cached", "--name-only", "-z"});
      for (const std::string& other : c.others) {
        EXPECT_EQ(after[other], before[other]) << other;
        EXPECT_EQ(names_of(staged_after).count(other), names_of(staged_before).count(other))
            << other;
      }
      fs::remove_all(ours);
      fs::remove_all(theirs);
    }
  }
}

TEST_F(NamesAgainstGit, TheMustShowCasesKeepEveryOtherFile) {
  TempDir sandbox;
  const fs::path repo = fs::canonical(sandbox.path()) / "r";
  make_named_world(repo);
  auto discard = [&](const char* key, const std::string& name) {
    json::Json args = {{"repoPath", repo.string()},
                       {"paths", json::Json::array()},
                       {"untracked", json::Json::array()}};
    args[key].push_back(name);
    testing::InvokeResult result = app_.invoke("zulkGitDiscardPaths", args);
    EXPECT_TRUE(result.ok) << result.error;
    return result.value;
  };
  auto stage = [&](const std::string& name) {
    testing::InvokeResult result = app_.invoke(
        "zulkGitStagePaths", {{"repoPath", repo.string()}, {"paths", json::Json::array({name})}});
    EXPECT_TRUE(result.ok) << result.error;
  };

  EXPECT_EQ(discard("untracked", "x/*.txt")["removedUntracked"], json::Json::array({"x/*.txt"}));
  EXPECT_FALSE(fs::exists(repo / "x/*.txt"));
  EXPECT_EQ(read_text(repo / "x/u1.txt"), "untracked x/u1.txt\n");
  EXPECT_EQ(read_text(repo / "x/u2.txt"), "untracked x/u2.txt\n");

  discard("untracked", ":!keep.txt");
  EXPECT_FALSE(fs::exists(repo / ":!keep.txt"));
  for (const char* kept : {"keep.txt", "u.txt", "*.txt", "?.md", "-n", "a.txt ", " a.txt"})
    EXPECT_TRUE(fs::exists(repo / kept)) << kept;

  stage("*.txt");
  EXPECT_EQ(git_ok(repo, {"diff", "--cached", "--name-only", "-z"}), std::string("*.txt") + '\0');

  discard("paths", "a[1].c");
  EXPECT_EQ(read_text(repo / "a[1].c"), "a[1].c 3\n");
  EXPECT_EQ(read_text(repo / "a1.c"), "a1.c edited\n");

  discard("untracked", "a.txt ");
  EXPECT_FALSE(fs::exists(repo / "a.txt "));
  EXPECT_EQ(read_text(repo / "a.txt"), "a.txt edited\n");

  discard("untracked", "u.txt\n");
  EXPECT_FALSE(fs::exists(repo / "u.txt\n"));
  EXPECT_EQ(read_text(repo / "u.txt"), "untracked u.txt\n");

  // Plain names as before, and a name of white space alone is still no name.
  discard("paths", "a.txt");
  EXPECT_EQ(read_text(repo / "a.txt"), "a.txt 2\n");
  for (const char* blank : {"", " ", " \n\t"}) {
    testing::InvokeResult result = app_.invoke(
        "zulkGitStagePaths", {{"repoPath", repo.string()}, {"paths", json::Json::array({blank})}});
    EXPECT_EQ(result.error, "文件路径不能为空") << "\"" << blank << "\"";
  }
  // A stash of the named file alone, untracked files taken and cleaned as git's stash does.
  testing::InvokeResult stashed = app_.invoke(
      "zulkGitStashSave",
      {{"repoPath", repo.string()},
       {"options", {{"paths", json::Json::array({"?.md"})}, {"includeUntracked", true}}}});
  ASSERT_TRUE(stashed.ok) << stashed.error;
  EXPECT_FALSE(fs::exists(repo / "?.md"));
  EXPECT_EQ(read_text(repo / "b.md"), "b.md edited\n");
  testing::InvokeResult everything = app_.invoke(
      "zulkGitStashSave", {{"repoPath", repo.string()}, {"options", {{"includeUntracked", true}}}});
  ASSERT_TRUE(everything.ok) << everything.error;
  EXPECT_FALSE(fs::exists(repo / "keep.txt"));
  EXPECT_EQ(read_text(repo / "b.md"), "b.md 2\n");
  EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
}

TEST_F(NamesAgainstGit, HistoryAndDiffsShowTheNamedFileAloneAsLiteralGitDoes) {
  TempDir sandbox;
  const fs::path repo = fs::canonical(sandbox.path()) / "r";
  make_named_world(repo);
  const std::string second = git_ok(repo, {"rev-parse", "HEAD~1"}).substr(0, 40);
  auto value = [&](const std::string& command, json::Json args) {
    args["repoPath"] = repo.string();
    testing::InvokeResult result = app_.invoke(command, args);
    EXPECT_TRUE(result.ok) << command << ": " << result.error;
    return result.value;
  };
  for (const NameCase& c : name_cases()) {
    SCOPED_TRACE("\"" + c.name + "\"");
    // The history of the name.
    json::Json page = value("zulkGitHistory", {{"query", {{"path", c.name}}}});
    std::string subjects;
    for (const auto& commit : page["commits"]) subjects += commit["subject"].get<std::string>() + "\n";
    EXPECT_EQ(subjects, literal_git(repo, {"log", "--date-order", "--format=%s", "HEAD", "--",
                                           c.name})
                            .out);

    // A commit's change of the name.
    json::Json file_diff =
        value("zulkGitFileDiff", {{"commitHash", second}, {"filePath", c.name}});
    EXPECT_EQ(file_diff["diff"], literal_git(repo, {"diff", second + "^", second, "--", c.name}).out)
        << file_diff.dump();

    // The work tree's change of the name, and the staged one (nothing staged).
    for (const char* mode : {"unstaged", "staged"}) {
      json::Json diff = value("zulkGitDiffText", {{"request", {{"path", c.name}, {"mode", mode}}}});
      std::vector<std::string> args = {"-c", "core.quotepath=false", "diff", "--no-color",
                                       "--no-ext-diff"};
      if (std::string(mode) == "staged") args.push_back("--cached");
      args.insert(args.end(), {"-M", "--", c.name});
      EXPECT_EQ(diff["diff"], literal_git(repo, args).out) << mode;
    }
  }
  // The history of a[1].c is its own, never a1.c's.
  json::Json page = value("zulkGitHistory", {{"query", {{"path", "a[1].c"}}}});
  ASSERT_EQ(page["commits"].size(), 2u) << page.dump();
  EXPECT_EQ(page["commits"][0]["subject"], "third");
  EXPECT_EQ(page["commits"][1]["subject"], "first");
}

// A merge that conflicts on names that look like patterns and on the files they would match:
// each resolution settles the named file alone, as literal git does, the others stay unmerged.
TEST_F(NamesAgainstGit, AConflictResolvedByNameSettlesThatFileAlone) {
  struct ResolveCase {
    std::string name;
    std::vector<std::string> others;
  };
  const std::vector<ResolveCase> cases = {
      {"*.txt", {"a.txt", "a.txt "}},
      {"a[1].c", {"a1.c"}},
      {"a.txt ", {"a.txt"}},
      {"a.txt", {"a.txt ", "*.txt"}},
  };
  const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> strategies = {
      {"ours", {{"checkout", "--ours"}, {"add"}}},
      {"theirs", {{"checkout", "--theirs"}, {"add"}}},
      {"mark", {{"add"}}},
      {"delete", {{"rm", "-q"}}},
  };

  TempDir sandbox;
  const fs::path base = fs::canonical(sandbox.path());
  const fs::path world = base / "world";
  make_repository(world);
  const std::vector<std::string> names = {"*.txt", "a.txt", "a.txt ", "a[1].c", "a1.c"};
  for (const std::string& name : names) write_text(world / name, name + " base\n");
  commit_all(world, "base");
  git_ok(world, {"checkout", "-q", "-b", "other"});
  for (const std::string& name : names) write_text(world / name, name + " theirs\n");
  commit_all(world, "theirs");
  git_ok(world, {"checkout", "-q", "main"});
  for (const std::string& name : names) write_text(world / name, name + " ours\n");
  commit_all(world, "ours");
  EXPECT_FALSE(testing::git_outcome(world, {"merge", "-q", "other"}).ok);

  int n = 0;
  for (const ResolveCase& c : cases) {
    for (const auto& [strategy, steps] : strategies) {
      SCOPED_TRACE("\"" + c.name + "\", " + strategy);
      const fs::path ours = base / ("ours" + std::to_string(n));
      const fs::path theirs = base / ("git" + std::to_string(n));
      ++n;
      fs::copy(world, ours, fs::copy_options::recursive);
      fs::copy(world, theirs, fs::copy_options::recursive);
      testing::InvokeResult result = app_.invoke(
          "zulkGitResolveConflict",
          {{"repoPath", ours.string()}, {"path", c.name}, {"strategy", strategy}});
      EXPECT_TRUE(result.ok) << result.error;
      for (std::vector<std::string> step : steps) {
        step.insert(step.end(), {"--", c.name});
        EXPECT_TRUE(literal_git(theirs, step).ok);
      }
      EXPECT_EQ(state_of(ours), state_of(theirs));
      const std::set<std::string> unmerged =
          names_of(git_ok(ours, {"diff", "--name-only", "--diff-filter=U", "-z"}));
      EXPECT_EQ(unmerged.count(c.name), 0u);
      for (const std::string& other : c.others) EXPECT_EQ(unmerged.count(other), 1u) << other;
      fs::remove_all(ours);
      fs::remove_all(theirs);
    }
  }
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
