// A named pipe as the target of every command that reads, writes or appends a user's file: each
// is refused at once with its text, nothing is written into the pipe, and the database answers
// meanwhile (a save holds the database lock while it writes, so a save waiting on a pipe would
// stop every database command). The folder listing marks what is no regular file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "db/database.hpp"
#include "features/gitignore/commands.hpp"
#include "features/log_file_reader/commands.hpp"
#include "features/note_fs/commands.hpp"
#include "features/project/commands.hpp"
#include "features/zulk_fs/commands.hpp"
#include "tests/support/area_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::project {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

void bind_file_commands(ipc::CommandTable& table) {
  register_project_commands(table);
  note_fs::register_note_fs_commands(table);
  zulk_fs::register_zulk_fs_commands(table);
  gitignore::register_gitignore_commands(table);
  log_file_reader::register_log_file_reader_commands(table);
}

class SpecialFiles : public ::testing::Test {
 protected:
  SpecialFiles() {
    db::testing::reset_database();
    app_.emplace(bind_file_commands,
                 [](const fs::path& dir) { db::init_database(dir.string()); });
  }
  ~SpecialFiles() override {
    app_.reset();
    db::testing::reset_database();
  }

  // Runs the command on a thread of its own and waits at most 20 s for it; a command still
  // waiting then is released by opening the pipe's other end (an open for reading and writing
  // never waits), so a fault fails the test instead of hanging it.
  testing::AreaResult bounded(const std::string& name, const Json& args) {
    std::future<testing::AreaResult> result =
        std::async(std::launch::async, [&] { return app_->invoke(name, args); });
    if (result.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << name << " waited on the pipe";
      const int other_end = ::open(pipe_.c_str(), O_RDWR | O_NONBLOCK);
      testing::AreaResult late = result.get();
      ::close(other_end);
      return late;
    }
    return result.get();
  }

  std::optional<testing::AreaApp> app_;
  halcyra::testing::TempDir dir_;
  fs::path pipe_ = dir_.path() / "pipe";
};

TEST_F(SpecialFiles, APipeIsRefusedByEveryFileCommandAtOnceAndTheDatabaseAnswersMeanwhile) {
  ASSERT_EQ(::mkfifo(pipe_.c_str(), 0600), 0);
  const fs::path project = dir_.path() / "project";
  fs::create_directory(project);
  ASSERT_EQ(::mkfifo((project / ".gitignore").c_str(), 0600), 0);
  // The note commands work inside a registered note folder.
  db::with_database([&](db::Connection& c) {
    c.execute("INSERT INTO notes (note_id, note_name, note_path) VALUES ('n1', 'notes', ?1)",
              dir_.path().string());
  });
  const std::string pipe = pipe_.string();
  const std::string refused = "不是普通文件（命名管道）";
  struct Case {
    std::string command;
    Json args;
    std::string text;  // what the answer's error or the rejection says
  };
  const Case cases[] = {
      {"save_file", {{"filePath", pipe}, {"fileContent", "x"}}, "IO error: " + refused},
      {"replace_file_content", {{"filePath", pipe}, {"newContent", "x"}}, "IO error: " + refused},
      {"zulkNoteFsAppendContent", {{"filePath", pipe}, {"content", "x"}}, refused},
      {"zulkNoteFsWriteContent", {{"filePath", pipe}, {"content", "x"}}, refused},
      {"zulkNoteFsReadContent", {{"filePath", pipe}}, "指定路径不是文件"},
      {"zulkReadFileContent", {{"filePath", pipe}}, refused},
      {"zulkReadFileBase64", {{"filePath", pipe}}, refused},
      {"zulkReadFileBuffer", {{"filePath", pipe}}, refused},
      {"zulkWriteFileContent", {{"filePath", pipe}, {"content", "x"}}, refused},
      {"zulkWriteFileBase64", {{"filePath", pipe}, {"base64", "eA=="}}, refused},
      {"zulkGetIgnorePatterns", {{"projectPath", project.string()}}, refused},
      {"gitignoreCreateFile",
       {{"projectPath", project.string()}, {"selectedLanguages", {"Python"}}},
       "Failed to read existing .gitignore: " + refused},
      {"log_read", {{"filePath", pipe}}, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::future<testing::AreaResult> file =
        std::async(std::launch::async, [&] { return bounded(c.command, c.args); });
    // The database answers while the file command runs.
    testing::AreaResult projects = bounded("get_all_projects", Json::object());
    EXPECT_TRUE(projects.ok) << projects.error;
    testing::AreaResult result = file.get();
    const std::string text = result.ok ? result.value.value("error", "(no error)") : result.error;
    EXPECT_EQ(text, c.text) << result.dump();
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe_)));
  }
  // Nothing was written into either pipe, and no row was made for the refused saves.
  for (const fs::path& fifo : {pipe_, project / ".gitignore"}) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(fd);
  }
  EXPECT_TRUE(db::with_database([](db::Connection& c) {
    return c.query_value<std::int64_t>("SELECT COUNT(*) FROM files") == 0;
  }));
}

TEST_F(SpecialFiles, TheListingMarksWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo(pipe_.c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "folder");
  std::FILE* file = std::fopen((dir_.path() / "file.txt").c_str(), "w");
  std::fclose(file);
  fs::create_symlink("file.txt", dir_.path() / "link");
  Json listed = app_->invoke("refresh_folder", {{"dirPath", dir_.path().string()}}).value["files"];
  std::map<std::string, std::string> kinds;
  for (const Json& entry : listed) kinds[entry["name"]] = entry["kind"];
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                       {"file.txt", "file"}, {"folder", "folder"}, {"link", "link"}, {"pipe", "pipe"}}));
}

}  // namespace
}  // namespace halcyra::project
