// Symbolic links named by the front end: the entry git is given is the link itself, wherever
// it points, as git's own add, checkout and clean take it; a path through a linked folder or
// ".." still cannot lead out of the repository. Each case runs on one copy of a repository
// through our commands and on another through git itself, and the two must end the same.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "features/zulk_git/suite/repo.hpp"
#include "ipc/args.hpp"
#include "ipc/command_table.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/zulk_git/suite/suite_fixture.hpp"
#include "tests/support/error_of.hpp"

namespace halcyra::zulk_git::suite {
namespace {

namespace fs = std::filesystem;
using testing::SuiteGitTest;
using testing::TempDir;

using testing::GitOutcome;
using testing::read_text;
using testing::write_text;

void relink(const fs::path& link, const std::string& target) {
  fs::remove(link);
  fs::create_symlink(target, link);
}

// Everything under a folder, links not followed, .git left out: "L target", "F content", "D".
std::map<std::string, std::string> tree_of(const fs::path& base) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = it->path().lexically_relative(base);
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink())
      tree[relative.string()] = "L " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      tree[relative.string()] = "D";
    else
      tree[relative.string()] = "F " + read_text(it->path());
  }
  return tree;
}

// A folder holding "repo", a repository with tracked files and links, and "ext" beside it,
// which links in the repository may point into.
class World {
 public:
  explicit World(const fs::path& base) : base_(base) {}
  const fs::path& base() const { return base_; }
  fs::path repo() const { return base_ / "repo"; }
  fs::path ext() const { return base_ / "ext"; }

  void build() const {
    fs::create_directories(repo());
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Tester"});
    git({"config", "user.email", "tester@example.com"});
    write_text(repo() / "notes.txt", "notes\n");
    write_text(repo() / "a.txt", "a\n");
    write_text(repo() / "b.txt", "b\n");
    write_text(ext() / "x.txt", "outside\n");
    write_text(ext() / "y.txt", "outside too\n");
    fs::create_symlink("a.txt", repo() / "link");
    fs::create_symlink("../ext/x.txt", repo() / "ext_link");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "first"});
  }
  std::string git(const std::vector<std::string>& args) const {
    GitOutcome outcome = testing::git_outcome(repo(), args);
    EXPECT_TRUE(outcome.ok) << "git " << args[0] << ": " << outcome.out;
    return outcome.out;
  }
  // What git holds and what lies on the disk.
  std::string state() const {
    std::string text = git({"ls-files", "-s"}) + "--\n" + git({"status", "--porcelain", "-uall"});
    for (const auto& [name, entry] : tree_of(base_)) text += name + ": " + entry + "\n";
    return text;
  }

 private:
  fs::path base_;
};

// The command's own outcome: a rejection, or a record that says it failed.
bool command_succeeded(const testing::InvokeResult& result) {
  if (!result.ok) return false;
  return !result.value.is_object() || !result.value.contains("success") ||
         result.value["success"] == true;
}

TEST(EntryInRepository, TheLastComponentIsKeptAndTheFoldersResolved) {
  TempDir sandbox;
  const fs::path base = fs::canonical(sandbox.path());
  World world(base);
  world.build();
  const fs::path root = world.repo();
  fs::create_directories(root / "sub");
  fs::create_directories(root / "caf\xe9");
  fs::create_symlink("sub", root / "in_dir");
  fs::create_symlink("../ext", root / "ext_dir");
  fs::create_symlink("nowhere", root / "dangling");
  fs::create_symlink("caf\xe9", root / "latin_dir");
  fs::create_symlink(root, base / "root_link");

  struct Case {
    std::string text;
    std::optional<std::string> entry;  // none: refused
  };
  const std::vector<Case> cases = {
      {"link", "link"},                        // a link to a file inside
      {"ext_link", "ext_link"},                // a link to a file outside
      {"ext_dir", "ext_dir"},                  // a link to a folder outside, as itself
      {"dangling", "dangling"},                // a link to nothing
      {"./sub/../link", "link"},               // "." and ".." of folders that are there
      {"in_dir/new.txt", "sub/new.txt"},       // a linked folder inside leads to its target
      {"missing/new.txt", "missing/new.txt"},  // folders to come
      {(base / "root_link" / "link").string(), "link"},  // the root through a link
      {"latin_dir/f", "caf\xe9/f"},                      // a folder's name kept byte for byte
      {"sub/", "sub"},
      {"ext_dir/x.txt", std::nullopt},  // through a linked folder that leads out
      {"ext_dir/", std::nullopt},       // the linked folder named as a folder
      {"ext_dir/.", std::nullopt},
      {"dangling/x", std::nullopt},  // through a link that leads nowhere known
      {"../ext/x.txt", std::nullopt},
      {"sub/../../ext/x.txt", std::nullopt},
      {"missing/../ext_dir/x.txt", std::nullopt},  // ".." past a folder that is not there
      {(base / "ext" / "x.txt").string(), std::nullopt},
      {".", std::nullopt},  // the root itself
      {"sub/..", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.entry) {
      EXPECT_EQ(validate_path_in_repo(root, c.text), *c.entry) << c.text;
    } else {
      EXPECT_EQ(testing::error_of([&] { validate_path_in_repo(root, c.text); }),
                "文件不在仓库内: " + c.text);
    }
  }
}

class LinksAgainstGit : public SuiteGitTest {};

// Each case: how the repository is changed after its first commit, the entry named, and what
// must hold after each action on our copy (beyond its being the same as git's).
struct LinkCase {
  std::string name;
  std::function<void(const World&)> change;
  std::string entry;
  bool untracked = false;
  bool leads_out = false;  // every action is refused
};

struct Action {
  std::string name;
  std::function<testing::InvokeResult(testing::TestApp&, const World&, const std::string&)> ours;
  std::function<std::vector<std::string>(const LinkCase&)> git;
};

TEST_F(LinksAgainstGit, StageDiscardAndDiscardUntrackedActOnTheLinkAsGitDoes) {
  const std::vector<LinkCase> cases = {
      {"untracked link to a file",
       [](const World& w) { fs::create_symlink("notes.txt", w.repo() / "shortcut"); }, "shortcut",
       true},
      {"tracked link retargeted",
       [](const World& w) {
         relink(w.repo() / "link", "b.txt");
         write_text(w.repo() / "b.txt", "b edited\n");
       },
       "link"},
      {"tracked link pointing outside",
       [](const World& w) {
         relink(w.repo() / "ext_link", "../ext/y.txt");
         write_text(w.ext() / "y.txt", "outside, edited\n");
       },
       "ext_link"},
      {"untracked link to a folder outside",
       [](const World& w) { fs::create_symlink("../ext", w.repo() / "ext_dir"); }, "ext_dir", true},
      {"a file through a linked folder outside",
       [](const World& w) {
         fs::create_symlink("../ext", w.repo() / "ext_dir");
         write_text(w.ext() / "x.txt", "outside, edited\n");
       },
       "ext_dir/x.txt", false, true},
      {"a file outside through ..",
       [](const World& w) { write_text(w.ext() / "x.txt", "outside, edited\n"); }, "../ext/x.txt",
       false, true},
  };
  auto paths_call = [](const char* command, bool as_untracked) {
    return [command, as_untracked](testing::TestApp& app, const World& w, const std::string& e) {
      json::Json args = {{"repoPath", w.repo().string()}, {"paths", json::Json::array()}};
      if (std::string(command) == "zulkGitDiscardPaths") args["untracked"] = json::Json::array();
      args[as_untracked ? "untracked" : "paths"].push_back(e);
      return app.invoke(command, args);
    };
  };
  auto file_call = [](const char* command) {
    return [command](testing::TestApp& app, const World& w, const std::string& e) {
      return app.invoke(command, {{"repoPath", w.repo().string()}, {"filePath", e}});
    };
  };
  const std::vector<Action> actions = {
      {"stage", paths_call("zulkGitStagePaths", false),
       [](const LinkCase& c) {
         return std::vector<std::string>{"add", "-A", "--", c.entry};
       }},
      {"quick stage", file_call("zulkGitStage"),
       [](const LinkCase& c) {
         return std::vector<std::string>{"add", "--", c.entry};
       }},
      {"discard", paths_call("zulkGitDiscardPaths", false),
       [](const LinkCase& c) {
         return std::vector<std::string>{"checkout", "--", c.entry};
       }},
      {"discard untracked", paths_call("zulkGitDiscardPaths", true),
       [](const LinkCase& c) {
         return std::vector<std::string>{"clean", "-f", "-q", "--", c.entry};
       }},
      {"quick discard", file_call("zulkGitDiscard"),
       [](const LinkCase& c) {
         return c.untracked ? std::vector<std::string>{"clean", "-f", "--", c.entry}
                            : std::vector<std::string>{"restore", "--", c.entry};
       }},
  };

  for (const LinkCase& c : cases) {
    for (const Action& action : actions) {
      SCOPED_TRACE(c.name + ", " + action.name);
      TempDir sandbox;
      const fs::path base = fs::canonical(sandbox.path());
      World ours(base / "ours");
      ours.build();
      c.change(ours);
      World theirs(base / "git");
      fs::copy(ours.base(), theirs.base(),
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      const std::string before = ours.state();

      const testing::InvokeResult result = action.ours(app_, ours, c.entry);
      const GitOutcome reference = testing::git_outcome(theirs.repo(), action.git(c));
      const std::string outcome =
          (result.ok ? result.dump() : result.error) + "\ngit: " + reference.out;
      // What git refuses is refused; what leads out is refused even where git, finding
      // nothing to act on, ends without a complaint.
      if (!reference.ok || c.leads_out) {
        EXPECT_FALSE(command_succeeded(result)) << outcome;
      }
      if (!c.leads_out) {
        EXPECT_EQ(command_succeeded(result), reference.ok) << outcome;
      }
      EXPECT_EQ(ours.state(), theirs.state());
      if (!command_succeeded(result)) {
        EXPECT_EQ(ours.state(), before) << "refused: no change";
      }
    }
  }
}

TEST_F(LinksAgainstGit, TheLinkIsWhatChangesAndWhatItNamesIsKept) {
  TempDir sandbox;
  const fs::path base = fs::canonical(sandbox.path());
  auto fresh = [&](const std::string& name) {
    World world(base / name);
    world.build();
    return world;
  };
  auto call = [&](const std::string& name, const json::Json& args) {
    testing::InvokeResult result = app_.invoke(name, args);
    EXPECT_TRUE(result.ok) << name << ": " << result.error;
    return result.value;
  };
  auto paths = [&](const World& w, const char* key, const std::string& entry) {
    json::Json args = {{"repoPath", w.repo().string()},
                       {"paths", json::Json::array()},
                       {"untracked", json::Json::array()}};
    args[key].push_back(entry);
    return args;
  };

  // An untracked link discarded: the link goes, its target stays whole.
  World untracked = fresh("untracked");
  fs::create_symlink("notes.txt", untracked.repo() / "shortcut");
  json::Json answer = call("zulkGitDiscardPaths", paths(untracked, "untracked", "shortcut"));
  EXPECT_EQ(answer["removedUntracked"], json::Json::array({"shortcut"})) << answer.dump();
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(untracked.repo() / "shortcut")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(untracked.repo() / "shortcut")));
  EXPECT_EQ(read_text(untracked.repo() / "notes.txt"), "notes\n");

  // A retargeted tracked link discarded: the link names its first target again, and the edit
  // of the file it had come to name is kept.
  World retargeted = fresh("retargeted");
  relink(retargeted.repo() / "link", "b.txt");
  write_text(retargeted.repo() / "b.txt", "b edited\n");
  call("zulkGitDiscardPaths", paths(retargeted, "paths", "link"));
  EXPECT_EQ(fs::read_symlink(retargeted.repo() / "link"), "a.txt");
  EXPECT_EQ(read_text(retargeted.repo() / "b.txt"), "b edited\n");

  // The same link staged: the index holds the link (mode 120000, its blob the target's text)
  // and nothing else.
  relink(retargeted.repo() / "link", "b.txt");
  call("zulkGitStagePaths", paths(retargeted, "paths", "link"));
  EXPECT_EQ(retargeted.git({"diff", "--cached", "--name-only"}), "link\n");
  EXPECT_EQ(retargeted.git({"ls-files", "-s", "--", "link"}).substr(0, 6), "120000");
  EXPECT_EQ(retargeted.git({"cat-file", "-p", ":link"}), "b.txt");

  // A tracked link that points outside the repository is staged as a link, and what it points
  // to is not read.
  World outside = fresh("outside");
  relink(outside.repo() / "ext_link", "../ext/y.txt");
  json::Json quick =
      call("zulkGitStage", {{"repoPath", outside.repo().string()}, {"filePath", "ext_link"}});
  EXPECT_EQ(quick["success"], true) << quick.dump();
  EXPECT_EQ(quick["file"], "ext_link");
  EXPECT_EQ(outside.git({"diff", "--cached", "--name-only"}), "ext_link\n");
  EXPECT_EQ(outside.git({"cat-file", "-p", ":ext_link"}), "../ext/y.txt");
  // Its work-tree blob is the link's text, not the outside file's content.
  json::Json blob =
      call("zulkGitReadBlob",
           {{"repoPath", outside.repo().string()}, {"rev", ":w"}, {"path", "ext_link"}});
  EXPECT_EQ(blob["content"], "../ext/y.txt") << blob.dump();
  json::Json versions = call("zulkGitConflictVersions",
                             {{"repoPath", outside.repo().string()}, {"path", "ext_link"}});
  EXPECT_EQ(versions["working"], "../ext/y.txt") << versions.dump();
  // Merged content for the entry is never written through the link to the file outside.
  testing::InvokeResult written =
      app_.invoke("zulkGitResolveConflict", {{"repoPath", outside.repo().string()},
                                             {"path", "ext_link"},
                                             {"strategy", "content"},
                                             {"content", "merged\n"}});
  EXPECT_FALSE(written.ok) << written.dump();
  EXPECT_EQ(read_text(outside.ext() / "y.txt"), "outside too\n");
  EXPECT_EQ(fs::read_symlink(outside.repo() / "ext_link"), "../ext/y.txt");
}

// The arguments of every command that names an entry of the repository, with "shortcut" (a
// link to notes.txt) as that entry. The commands left out name something else by their path:
// a worktree's folder.
const std::map<std::string, json::Json>& entry_commands() {
  static const std::map<std::string, json::Json> commands = {
      {"zulkGitDiffText", {{"request", {{"path", "shortcut"}, {"mode", "unstaged"}}}}},
      {"zulkGitStagePaths", {{"paths", {"shortcut"}}}},
      {"zulkGitUnstagePaths", {{"paths", {"shortcut"}}}},
      {"zulkGitDiscardPaths", {{"paths", {"shortcut"}}, {"untracked", {"shortcut"}}}},
      {"zulkGitReadBlob", {{"rev", "HEAD"}, {"path", "shortcut"}}},
      {"zulkGitTree", {{"rev", "HEAD"}, {"dir", "shortcut"}}},
      {"zulkGitStopTracking", {{"paths", {"shortcut"}}}},
      {"zulkGitRestoreFile", {{"path", "shortcut"}, {"rev", "HEAD"}}},
      {"zulkGitHistory", {{"query", {{"path", "shortcut"}}}}},
      {"zulkGitStashSave", {{"options", {{"paths", {"shortcut"}}}}}},
      {"zulkGitConflictVersions", {{"path", "shortcut"}}},
      {"zulkGitResolveConflict", {{"path", "shortcut"}, {"strategy", "mark"}}},
      {"zulkGitSubmoduleAdd", {{"url", "/nonexistent/repo"}, {"path", "shortcut"}}},
      {"zulkGitSubmoduleUpdate", {{"options", {{"path", "shortcut"}}}}},
      {"zulkGitSubmoduleSync", {{"path", "shortcut"}}},
      {"zulkGitSubmoduleSetUrl", {{"path", "shortcut"}, {"url", "/nonexistent/repo"}}},
      {"zulkGitSubmoduleDeinit", {{"path", "shortcut"}, {"force", true}}},
      {"zulkGitSubmoduleRemove", {{"path", "shortcut"}}},
      {"zulkGitStage", {{"filePath", "shortcut"}}},
      {"zulkGitUnstage", {{"filePath", "shortcut"}}},
      {"zulkGitDiscard", {{"filePath", "shortcut"}}},
      {"zulkGitFileDiff", {{"commitHash", "HEAD"}, {"filePath", "shortcut"}}},
      {"zulkGitShow", {{"filePath", "shortcut"}}},
  };
  return commands;
}
const std::vector<std::string> kNotEntries = {"zulkGitWorktreeAdd", "zulkGitWorktreeRemove",
                                              "zulkGitWorktreeMove", "zulkGitWorktreeLock"};

// Whether an argument (or a member of it, at any depth) is a path other than the repository's.
bool names_an_entry(const ipc::ArgShape& shape) {
  if (shape.key != "repoPath" && (shape.type == "path" || ipc::names_a_path(shape.key)))
    return true;
  return std::any_of(shape.members.begin(), shape.members.end(), names_an_entry);
}

TEST(EntryCommands, EveryCommandThatTakesAPathIsInTheTable) {
  ipc::CommandTable table;
  testing::bind_commands_under_test(table);
  std::vector<std::string> missing;
  for (const ipc::CommandEntry& entry : table.entries()) {
    if (!entry.handler || !entry.arguments || !entry.name.starts_with("zulkGit")) continue;
    const std::string name(entry.name);
    const std::vector<ipc::ArgShape> shapes = entry.arguments();
    if (std::none_of(shapes.begin(), shapes.end(), names_an_entry)) continue;
    if (!entry_commands().contains(name) &&
        std::find(kNotEntries.begin(), kNotEntries.end(), name) == kNotEntries.end())
      missing.push_back(name);
  }
  EXPECT_EQ(missing, std::vector<std::string>{}) << "each needs a row in entry_commands()";
}

// git's own trace of each command run: every argument that names the entry names the link,
// and none names the file the link points to.
TEST_F(SuiteGitTest, EveryCommandThatTakesAPathGivesGitTheLinkItself) {
  repo_.commit_file("notes.txt", "notes\n", "first");
  TempDir traces;
  for (const auto& [command, arguments] : entry_commands()) {
    SCOPED_TRACE(command);
    repo_.git({"reset", "-q", "--hard"});
    repo_.git({"clean", "-fdq"});
    fs::create_symlink("notes.txt", repo_.root() / "shortcut");
    const fs::path trace = traces.path() / (command + ".trace");
    ::setenv("GIT_TRACE", trace.c_str(), 1);
    json::Json args = arguments;
    args["repoPath"] = repo_.root_text();
    app_.invoke(command, args);
    ::unsetenv("GIT_TRACE");
    const std::string text = read_text(trace);
    bool named = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("trace: built-in: git") == std::string::npos &&
          line.find("trace: exec: git") == std::string::npos)
        continue;
      EXPECT_EQ(line.find("notes.txt"), std::string::npos) << line;
      // A run that takes patterns says the name literally (":(literal)shortcut").
      for (const char* form : {" shortcut", ":shortcut", "'shortcut'", ":(literal)shortcut'"})
        if (line.find(form) != std::string::npos) named = true;
    }
    EXPECT_TRUE(named) << "git was never given the entry:\n" << text;
    fs::remove(repo_.root() / "shortcut");
  }
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
