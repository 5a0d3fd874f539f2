#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "features/agent_tools/delete_tool.hpp"
#include "features/agent_tools/edit_tool.hpp"
#include "features/agent_tools/read_tool.hpp"
#include "features/agent_tools/write_tool.hpp"
#include "json/json.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/util/simulated_file_systems.hpp"
#include "util/files.hpp"

namespace halcyra::agent_tools {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

struct Tools {
  ReadStateMap states;
  FileWriteLocks locks;
  AgentWriteResult write(const std::string& project, const std::string& file,
                         const std::string& content) {
    return write_tool_core(states, locks, {file, content, project});
  }
  AgentEditResponse edit(const std::string& project, const std::string& file,
                         const std::string& old_string, const std::string& new_string,
                         bool all = false) {
    return agent_edit_core(states, locks, {project, file, old_string, new_string, all});
  }
};

TEST(WriteTool, RequestChecksAndResolution) {
  TempDir dir;
  Tools tools;
  std::string project = dir.path().string();
  auto blank = tools.write(project, "   ", "x");
  EXPECT_EQ(*blank.message, "查询失败，失败原因: Write工具需要writeArgs.file_path参数");
  EXPECT_FALSE(blank.tool_type);
  auto empty = tools.write(project, "a.txt", "\n\n");
  EXPECT_EQ(*empty.message, "查询失败，失败原因: Write工具需要writeArgs.content参数");
  auto relative = tools.write("", "a.txt", "x");
  EXPECT_EQ(*relative.error, "相对路径需要提供writeArgs.project_path参数");
  EXPECT_EQ(*relative.details, R"({"providedPath":"a.txt","hasProjectPath":false})");
  EXPECT_EQ(*relative.tool_type, "write");
  EXPECT_FALSE(fs::exists(dir.path() / "a.txt"));
}

TEST(WriteTool, WritesByteForByteIntoNewFoldersAndRecords) {
  TempDir dir;
  Tools tools;
  std::string content = "line one  \r\nzwei \xC3\xBC\r\n";
  auto result = tools.write(dir.path().string(), "deep/er/f.rs", content);
  ASSERT_TRUE(result.success) << *result.error;
  EXPECT_EQ(result.data, content);
  EXPECT_EQ(*result.message, "成功写入文件 f.rs");
  EXPECT_EQ(read_file(dir.path() / "deep/er/f.rs"), content);
  auto state = tools.states.lookup((dir.path() / "deep/er/f.rs").string());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->source, ReadStateSource::Write);
  EXPECT_EQ(*state->content, content);
  // No probe or temporary file is left.
  std::size_t files = 0;
  for (auto& entry : fs::directory_iterator(dir.path() / "deep/er")) (void)entry, ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(json::dump(json::encode(result)),
            R"({"success":true,"data":"line one  \r\nzwei ü\r\n","message":"成功写入文件 f.rs",)"
            R"("error":null,"details":null,"errorCode":null,"toolType":null})");
}

TEST(WriteTool, KeepsModeAndWritesThroughLinks) {
  TempDir dir;
  Tools tools;
  write_file(dir.path() / "script.sh", "old");
  ::chmod((dir.path() / "script.sh").c_str(), 0755);
  fs::create_symlink(dir.path() / "script.sh", dir.path() / "link.sh");
  ASSERT_TRUE(tools.write(dir.path().string(), "link.sh", "new").success);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.sh"));
  EXPECT_EQ(read_file(dir.path() / "script.sh"), "new");
  struct stat st {};
  ::stat((dir.path() / "script.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(WriteTool, StaysInsideTheProject) {
  TempDir dir;
  Tools tools;
  fs::create_directories(dir.path() / "proj");
  fs::create_directories(dir.path() / "proj2");
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "proj" / "escape");
  fs::create_symlink(dir.path() / "outside" / "t.txt", dir.path() / "proj" / "file-link");
  std::string project = (dir.path() / "proj").string();
  struct Case {
    std::string file;
    bool written;
  };
  const Case cases[] = {
      {"../proj2/a.txt", false},
      {"sub/../../outside/a.txt", false},
      {"escape/a.txt", false},
      {"file-link", false},
      {"new/../inside.txt", true},
  };
  for (const auto& c : cases) {
    auto result = tools.write(project, c.file, "x");
    EXPECT_EQ(result.success, c.written) << c.file;
    if (!c.written) {
      EXPECT_EQ(*result.error, "文件路径超出项目范围") << c.file;
      EXPECT_NE(result.details->find("\"targetPath\""), std::string::npos);
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "outside" / "a.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "outside" / "t.txt"));
  // The same target given as an absolute path is written.
  EXPECT_TRUE(tools.write(project, (dir.path() / "proj2" / "a.txt").string(), "x").success);
}

// A file where a folder of the target should be is a place inside the project that cannot
// be made: the folder's failure, the same for the relative and the absolute form.
TEST(WriteTool, AFileInTheWayOfTheFolderIsNoWayOut) {
  TempDir dir;
  Tools tools;
  std::string project = dir.path().string();
  write_file(dir.path() / "afile", "a file");
  for (const std::string& folder : {std::string("afile"), std::string("afile/sub")}) {
    const std::string relative = folder + "/x.txt";
    for (const std::string& file : {relative, (dir.path() / relative).string()}) {
      auto result = tools.write(project, file, "x");
      EXPECT_FALSE(result.success) << file;
      EXPECT_EQ(*result.error, "无法创建父目录: Not a directory (os error 20)") << file;
      EXPECT_EQ(json::parse(*result.details)["parentDir"],
                (dir.path() / folder).lexically_normal().string())
          << file;
    }
  }
  EXPECT_EQ(read_file(dir.path() / "afile"), "a file");
}

// Another program replacing the same file all the while (a second back end, an editor): each
// write checks what it wrote itself, so none fails the check for the other's file.
TEST(WriteTool, AnotherWriterOfTheSameFileIsNoIntegrityFailure) {
  TempDir dir;
  Tools tools;
  std::string project = dir.path().string();
  const fs::path target = dir.path() / "shared.txt";
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int i = 0; !stop; ++i) {
      const fs::path mine = dir.path() / ("other-" + std::to_string(i % 4));
      write_file(mine, "the other writer's text " + std::to_string(i));
      std::error_code ec;
      fs::rename(mine, target, ec);
    }
  });
  int failures = 0;
  std::string first_failure;
  for (int i = 0; i < 200; ++i) {
    auto result = tools.write(project, "shared.txt", "ours " + std::to_string(i) + "\n");
    if (!result.success && failures++ == 0) first_failure = result.error.value_or("?");
  }
  stop = true;
  other.join();
  EXPECT_EQ(failures, 0) << first_failure;
}

TEST(WriteTool, AFolderThatDeniesWritingFailsAtTheProbe) {
  TempDir dir;
  fs::create_directories(dir.path() / "locked");
  open_up(dir.path());
  fs::permissions(dir.path() / "locked",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  std::string project = dir.path().string();
  std::string text = run_unprivileged([&] {
    Tools tools;
    auto result = tools.write(project, "locked/a.txt", "x");
    return *result.error + "|" + *result.details;
  });
  std::string locked = (dir.path() / "locked").string();
  EXPECT_EQ(text, "没有写入权限: " + locked + " (Permission denied (os error 13))|{\"parentDir\":\"" +
                      locked + "\"}");
  std::size_t entries = 0;
  for (auto& entry : fs::directory_iterator(dir.path() / "locked")) (void)entry, ++entries;
  EXPECT_EQ(entries, 0u);
}

// The permission check before a write names no file: a user's file of any name in the folder
// (the check's old fixed name included) stays byte for byte, inside a project and outside one.
TEST(WriteTool, TheWriteProbeLeavesTheFolderAsItWas) {
  TempDir dir;
  std::string theirs(630, '\0');
  for (std::size_t i = 0; i < theirs.size(); ++i) theirs[i] = static_cast<char>(i * 31);
  struct Case {
    const char* name;
    std::string project, file;
  };
  const Case cases[] = {
      {"in a project", dir.path().string(), "notes/a.txt"},
      {"by an absolute path", "", (dir.path() / "notes" / "a.txt").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tools tools;
    write_file(dir.path() / "notes" / ".quentaro_write_perm_check", theirs);
    auto result = tools.write(c.project, c.file, "text");
    ASSERT_TRUE(result.success) << *result.error;
    EXPECT_EQ(read_file(dir.path() / "notes" / ".quentaro_write_perm_check"), theirs);
    EXPECT_EQ(names_in(dir.path() / "notes"),
              (std::vector<std::string>{".quentaro_write_perm_check", "a.txt"}));
    fs::remove_all(dir.path() / "notes");
  }
}

// The step a forked write dies at; the replacement's hook kills the process there.
util::detail::CommitStep kill_at = util::detail::CommitStep::rename;
void kill_at_step(util::detail::CommitStep step) {
  if (step == kill_at) ::kill(::getpid(), SIGKILL);
}

// A write inside a project killed at each step of its commit leaves the older file whole, and
// the next write of it leaves nothing of the killed one beside it, on each simulated file
// system (with unnamed files, without them, without them or marks).
TEST(WriteTool, AWriteInAProjectKilledAtAnyStepLeavesNothingAfterTheNext) {
  using util::detail::CommitStep;
  for (const util::testing::FileSystem& file_system : util::testing::kFileSystems) {
    for (CommitStep step : {CommitStep::mark, CommitStep::link, CommitStep::rename}) {
      SCOPED_TRACE(std::string(file_system.name) + ", step " + std::to_string(int(step)));
      TempDir dir;
      write_file(dir.path() / "src" / "a.txt", "older");
      util::detail::simulate_refusals_for_tests(file_system.refused);
      const pid_t child = ::fork();
      if (child == 0) {
        kill_at = step;
        util::detail::set_commit_hook_for_tests(kill_at_step);
        Tools tools;
        tools.write(dir.path().string(), "src/a.txt", std::string(1 << 20, 'n'));
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      util::detail::simulate_refusals_for_tests({});
      const std::string left = read_file(dir.path() / "src" / "a.txt");
      if (!WIFSIGNALED(status)) {
        // A step this file system's commit does not take (a named temporary is never linked):
        // the write went through whole. Every commit takes the rename, and one through an
        // unnamed file each of its steps.
        EXPECT_FALSE(step == CommitStep::rename || !file_system.refused.unnamed_files)
            << "the write never reached the step";
        EXPECT_EQ(left.size(), std::size_t{1} << 20);
        continue;
      }
      EXPECT_TRUE(left == "older") << left.size() << " bytes";
      util::detail::simulate_refusals_for_tests(file_system.refused);
      Tools tools;
      auto result = tools.write(dir.path().string(), "src/a.txt", "newer");
      util::detail::simulate_refusals_for_tests({});
      ASSERT_TRUE(result.success) << *result.error;
      EXPECT_EQ(read_file(dir.path() / "src" / "a.txt"), "newer");
      EXPECT_EQ(names_in(dir.path() / "src"), std::vector<std::string>{"a.txt"});
    }
  }
}

TEST(WriteTool, ContentLimit) {
  TempDir dir;
  Tools tools;
  std::string big(104857601, 'a');
  auto result = tools.write(dir.path().string(), "big.txt", big);
  EXPECT_EQ(*result.error, "文件内容过大: 100.0MB (最大支持 100.0MB)");
  EXPECT_EQ(*result.details, R"({"contentSize":104857601,"maxSize":104857600})");
  big.pop_back();
  EXPECT_TRUE(tools.write(dir.path().string(), "big.txt", big).success);
}

TEST(EditTool, ReadGateAndFreshness) {
  TempDir dir;
  Tools tools;
  std::string project = dir.path().string();
  fs::path file = dir.path() / "a.rs";
  write_file(file, "fn a() {}\nfn b() {}\n");
  auto unread = tools.edit(project, "a.rs", "fn a", "fn c");
  EXPECT_EQ(unread.message,
            "查询失败，失败原因: 文件缺少可验证的上下文。请先使用 Read 读取目标文件，或使用 Grep "
            "的 content 输出模式查看目标区域后再编辑。file_path: " +
                file.string());
  EXPECT_FALSE(unread.data);
  // A record from Grep (no snapshot) with an older time: the file counts as changed.
  tools.states.record(file.string(), 1, std::nullopt, std::nullopt, ReadStateSource::Grep);
  auto stale = tools.edit(project, "a.rs", "fn a", "fn c");
  EXPECT_EQ(stale.message,
            "查询失败，失败原因: 文件自上次获取上下文后已被修改，可能被用户或格式化器更新。请重新"
            "使用 Grep 的 content 输出模式查看目标区域，或使用 Read 读取该文件后再编辑");
  // A snapshot equal to the file passes even with an older time.
  tools.states.record(file.string(), 1, std::nullopt, read_file(file), ReadStateSource::Read);
  auto ok = tools.edit(project, "a.rs", "fn a", "fn c  ");
  ASSERT_TRUE(ok.success) << ok.message;
  EXPECT_EQ(read_file(file), "fn c() {}\nfn b() {}\n");
  EXPECT_EQ(ok.data->original_content, "fn a() {}\nfn b() {}\n");
  EXPECT_EQ(ok.data->replacement_count, 1);
  // A second edit right after needs no read.
  EXPECT_TRUE(tools.edit(project, "a.rs", "fn b", "fn d").success);
}

TEST(EditTool, MatchesAndResults) {
  TempDir dir;
  Tools tools;
  std::string project = dir.path().string();
  fs::path file = dir.path() / "m.txt";
  write_file(file, "x = 1\r\nx = 1\r\n");
  tools.states.record(file.string(), 1, std::nullopt, read_file(file), ReadStateSource::Read);
  auto two = tools.edit(project, "m.txt", "x = 1", "x = 2");
  EXPECT_EQ(two.message.rfind("查询失败，失败原因: 找到2个匹配的字符串", 0), 0u);
  EXPECT_NE(two.message.find("\n字符串: x = 1"), std::string::npos);
  auto all = tools.edit(project, "m.txt", "x = 1", "x = 2", true);
  ASSERT_TRUE(all.success);
  EXPECT_EQ(all.data->replacement_count, 2);
  EXPECT_EQ(all.data->original_content, "x = 1\nx = 1\n");
  EXPECT_EQ(read_file(file), "x = 2\nx = 2\n");
  auto same = tools.edit(project, "m.txt", "x = 2", "x = 2", true);
  EXPECT_EQ(same.message,
            "查询失败，失败原因: old_string 和 new_string "
            "完全相同，编辑未生效。请重新读取文件并提供真正不同的新内容。");
  std::string json = json::dump(json::encode(all));
  EXPECT_EQ(json.rfind(R"({"success":true,"message":"ok","data":{"normalizedPath":)", 0), 0u);
}

TEST(EditTool, CreatesRefusesNotebooksAndKeepsMarkdown) {
  TempDir dir;
  Tools tools;
  std::string project = dir.path().string();
  auto created = tools.edit(project, "new/n.md", "", "keep  \r\n");
  ASSERT_TRUE(created.success) << created.message;
  EXPECT_EQ(created.data->original_content, "");
  EXPECT_EQ(read_file(dir.path() / "new/n.md"), "keep  \n");
  EXPECT_EQ(tools.edit(project, "missing.txt", "a", "b").message,
            "查询失败，失败原因: 文件不存在");
  EXPECT_EQ(tools.edit(project, "book.ipynb", "", "{}").message,
            "查询失败，失败原因: 不支持编辑Jupyter Notebook文件，请使用专用的Notebook编辑工具");
  EXPECT_EQ(tools.edit(project, "../x.txt", "", "x").message,
            "查询失败，失败原因: 文件路径超出项目范围");
  EXPECT_EQ(tools.edit("", "rel.txt", "", "x").message,
            "查询失败，失败原因: Edit工具需要editArgs.project_path参数来确定项目根目录");
  EXPECT_EQ(tools.edit(project, "a.rs", std::string(100001, 'a'), "b").message,
            "查询失败，失败原因: old_string 过长");
  write_file(dir.path() / "full.txt", "content");
  EXPECT_EQ(tools.edit(project, "full.txt", "", "x").message,
            "查询失败，失败原因: 无法创建新文件 - 文件已存在且包含内容");
}

TEST(EditTool, WriteAndEditOfOneFileTakeTurns) {
  TempDir dir;
  Tools tools;
  std::string project = dir.path().string();
  ASSERT_TRUE(tools.write(project, "c.txt", "0\n").success);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2)
        tools.write(project, "c.txt", std::string(1000, static_cast<char>('a' + i)) + "\n");
      else
        tools.edit(project, "c.txt", "\n", "\n\n", true);
    });
  }
  for (auto& t : threads) t.join();
  std::string text = read_file(dir.path() / "c.txt");
  // Whole contents only: one writer's letters, never a mixture.
  std::string letters;
  for (char c : text)
    if (c != '\n' && letters.find(c) == std::string::npos) letters += c;
  EXPECT_LE(letters.size(), 1u);
}

TEST(DeleteFileTool, ScopeLinksAndFolders) {
  TempDir dir;
  fs::create_directories(dir.path() / "proj/sub");
  fs::create_directories(dir.path() / "outside");
  write_file(dir.path() / "proj/sub/a.txt", "a");
  write_file(dir.path() / "outside/o.txt", "o");
  write_file(dir.path() / "outside/free.txt", "f");
  fs::create_directories(dir.path() / "outside/sub");
  fs::create_symlink(dir.path() / "outside/o.txt", dir.path() / "outside/free-link");
  write_file(dir.path() / "proj/inside.txt", "i");
  // A link outside the project that names a file inside it.
  fs::create_symlink(dir.path() / "proj/inside.txt", dir.path() / "outside/link");
  // Links inside the project: one to a file outside it, one to a file inside it.
  fs::create_symlink(dir.path() / "outside/o.txt", dir.path() / "proj/out-link");
  fs::create_symlink("inside.txt", dir.path() / "proj/in-link");
  std::string project = (dir.path() / "proj").string();
  struct Case {
    std::string file;
    std::optional<std::string> project;
    std::string message;
  };
  const std::string prefix = "查询失败，失败原因: ";
  const Case cases[] = {
      {"  ", project, prefix + "file_path 不能为空"},
      {"sub/missing.txt", project, prefix + "文件不存在: " + project + "/sub/missing.txt"},
      {"../outside/o.txt", project, prefix + "文件路径超出项目范围"},
      {(dir.path() / "outside/link").string(), project, prefix + "文件路径超出项目范围"},
      {"sub", project, prefix + "不能删除目录，只能删除文件"},
      {"a.txt", std::nullopt, prefix + "相对路径需要提供project_path参数"},
      {(dir.path() / "outside/sub").string(), std::nullopt, prefix + "不能删除目录，只能删除文件"},
      {(dir.path() / "outside/gone.txt").string(), std::nullopt,
       prefix + "文件不存在: " + (dir.path() / "outside/gone.txt").string()},
      // The name as given: "free.txt " is another file, which is not there.
      {(dir.path() / "outside/free.txt ").string(), std::nullopt,
       prefix + "文件不存在: " + (dir.path() / "outside/free.txt ").string()},
      // Without a project there is no scope: an absolute path anywhere is deleted.
      {(dir.path() / "outside/free.txt").string(), std::nullopt, "成功删除文件 free.txt"},
      {(dir.path() / "outside/free-link").string(), "  ", "成功删除文件 free-link"},
      {"out-link", project, prefix + "文件路径超出项目范围"},
      {"in-link", project, "成功删除文件 in-link"},
      {"sub\\a.txt", project, "成功删除文件 a.txt"},
  };
  for (const auto& c : cases) {
    auto result = delete_agent_file(c.file, c.project);
    EXPECT_EQ(result.message, c.message) << c.file;
    EXPECT_EQ(result.data, "");
  }
  EXPECT_TRUE(fs::exists(dir.path() / "outside/o.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "outside/free.txt"));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "outside/free-link"));  // the link, not its file
  EXPECT_TRUE(fs::exists(dir.path() / "outside/sub"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "outside/link"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "proj/out-link"));
  // The link goes, the file it named stays.
  EXPECT_FALSE(fs::is_symlink(dir.path() / "proj/in-link"));
  EXPECT_TRUE(fs::exists(dir.path() / "proj/inside.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "proj/sub"));
  EXPECT_FALSE(fs::exists(dir.path() / "proj/sub/a.txt"));
}

// Write, Read, Edit and DeleteFile act on the name as given: white space at either end or a
// line feed at its end names another file than the plain one beside it, which stays as it was.
TEST(FileTools, ActOnTheNameAsGiven) {
  TempDir dir;
  Tools tools;
  const std::string project = dir.path().string();
  struct Case {
    std::string name;
    std::string plain;
  };
  const Case cases[] = {{"a.txt ", "a.txt"}, {" a.txt", "a.txt"}, {"u.txt\n", "u.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.path() / c.plain, "keep");
    auto written = tools.write(project, c.name, "mine");
    ASSERT_TRUE(written.success) << *written.error;
    EXPECT_EQ(read_file(dir.path() / c.name), "mine");
    auto read = agent_read_file(tools.states, (dir.path() / c.name).string(), std::nullopt,
                                std::nullopt, std::nullopt);
    EXPECT_EQ(read.data, "mine");
    auto edited = tools.edit(project, c.name, "mine", "edited");
    ASSERT_TRUE(edited.success) << edited.message;
    EXPECT_EQ(read_file(dir.path() / c.name), "edited");
    EXPECT_EQ(delete_agent_file(c.name, project).message,
              "成功删除文件 " + fs::path(c.name).filename().string());
    EXPECT_FALSE(fs::exists(dir.path() / c.name));
    EXPECT_EQ(read_file(dir.path() / c.plain), "keep");
  }
  // The plain file was never read: an edit of it still asks for a read first.
  EXPECT_FALSE(tools.edit(project, "a.txt", "keep", "x").success);
  EXPECT_EQ(read_file(dir.path() / "a.txt"), "keep");
}

// A folder of the project swapped with a link to a folder outside it, again and again
// (renameat2 RENAME_EXCHANGE), while Write, Edit and DeleteFile work below it: whichever
// moment the swap lands, nothing outside is written or removed.
TEST(FileTools, AFolderSwappedForALinkNeverLeadsOutside) {
  TempDir dir;
  fs::path project = dir.path() / "proj", outside = dir.path() / "outside";
  fs::create_directories(project / "sub");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, project / "swap");
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) write_file(outside / ("d" + std::to_string(i)), "keep");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    std::string a = (project / "sub").string(), b = (project / "swap").string();
    for (int i = 0; i < 2000000 && !done.load(); ++i)
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  Tools tools;
  for (int i = 0; i < kRounds; ++i) {
    std::string n = std::to_string(i);
    tools.write(project.string(), "sub/w" + n, "x");
    tools.edit(project.string(), "sub/e" + n, "", "y");
    delete_agent_file("sub/d" + n, project.string());
  }
  done = true;
  swapper.join();
  std::size_t kept = 0;
  for (auto& entry : fs::directory_iterator(outside)) {
    std::string name = entry.path().filename().string();
    EXPECT_EQ(name[0], 'd') << name << " was written outside the project";
    ++kept;
  }
  EXPECT_EQ(kept, static_cast<std::size_t>(kRounds)) << "files outside the project were deleted";
}

}  // namespace
}  // namespace halcyra::agent_tools
