// The workflow's copies, moves and renames through the tree facility: a move onto a taken name
// that another program writes into meanwhile loses no byte and says what stayed, a folder copy
// keeps a link to its own folder as a link, and a rename never replaces what holds the new name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/files_tree.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;

class FileMoves : public testing::RpaNodeTest {
 protected:
  FileMoves() : RpaNodeTest("exec-moves", "wf-moves01") {}
  ~FileMoves() override { util::detail::set_tree_hook_for_tests(nullptr); }
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  static void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    util::write_file(path, bytes);
  }
  halcyra::testing::TempDir dir_;
};

// Where the writer of the test below writes while the move runs.
fs::path writer_source;

// Another program at work in the source once everything is copied: a line appended to a file
// already copied, and a new file.
void write_during_move(util::detail::TreeStep step) {
  if (step != util::detail::TreeStep::published) return;
  std::string text = util::read_file(writer_source / "log.txt");
  util::write_file(writer_source / "log.txt", text + "line written during the move\n");
  util::write_file(writer_source / "sub" / "new.txt", "added during the move");
}

// Every file below the top with its content.
std::vector<std::string> files_below(const fs::path& top) {
  std::vector<std::string> out;
  if (!fs::exists(top)) return out;
  for (fs::recursive_directory_iterator it(top), end; it != end; ++it)
    if (it->is_regular_file() && !it->is_symlink())
      out.push_back(fs::relative(it->path(), top).string() + " = " + util::read_file(it->path()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FileMoves, AMoveOntoATakenNameKeepsWhatIsWrittenMeanwhileAndSaysWhatStayed) {
  const fs::path source = at("work");
  put(source / "log.txt", "first line\n");
  put(source / "sub" / "data.txt", "data");
  put(source / "keep.txt", "kept");
  // The target folder already holds one of that name, with an entry: no rename can move it.
  put(at("into") / "work" / "older.txt", "older");
  writer_source = source;
  util::detail::set_tree_hook_for_tests(write_during_move);
  const std::string answer = run("moveFile", {{"source", source.string()}, {"target", at("into").string()}});
  util::detail::set_tree_hook_for_tests(nullptr);
  EXPECT_EQ(answer.rfind("failed: 剪切只完成了一部分：", 0), 0u) << answer;
  EXPECT_NE(answer.find(source.string()), std::string::npos) << answer;
  // Every byte somewhere: the older log and everything unchanged in the target, the newer log and
  // the new file in the source, nothing unchanged left behind.
  EXPECT_EQ(files_below(at("into") / "work"),
            (std::vector<std::string>{"keep.txt = kept", "log.txt = first line\n",
                                      "older.txt = older", "sub/data.txt = data"}));
  EXPECT_EQ(files_below(source),
            (std::vector<std::string>{"log.txt = first line\nline written during the move\n",
                                      "sub/new.txt = added during the move"}));
  // Without a writer the same move is whole and removes the source.
  put(at("again") / "x.txt", "X");
  put(at("into") / "again" / "y.txt", "Y");
  EXPECT_EQ(run("moveFile", {{"source", at("again").string()}, {"target", at("into").string()}}),
            at("again").string() + " → " + (at("into") / "again").string());
  EXPECT_FALSE(fs::exists(at("again")));
  EXPECT_EQ(files_below(at("into") / "again"), (std::vector<std::string>{"x.txt = X", "y.txt = Y"}));
}

TEST_F(FileMoves, AFolderCopyKeepsALinkToItsOwnFolderAsALink) {
  const fs::path source = at("tree");
  put(source / "big.bin", std::string(1 << 20, 'x'));
  fs::create_directory_symlink(".", source / "self");
  fs::create_directory_symlink("..", source / "up");
  // The second copy goes into the first, now a folder of that name.
  for (const fs::path& made : {at("copy"), at("copy") / "tree"})
    EXPECT_EQ(run("copyFile", {{"source", source.string()}, {"target", at("copy").string()}}),
              source.string() + " → " + made.string());
  for (const fs::path& copy : {at("copy"), at("copy") / "tree"}) {
    EXPECT_EQ(fs::read_symlink(copy / "self"), ".");
    EXPECT_EQ(fs::read_symlink(copy / "up"), "..");
  }
  // At most the folder's size written for each copy.
  std::uintmax_t written = 0;
  for (fs::recursive_directory_iterator it(at("copy")), end; it != end; ++it)
    if (it->is_regular_file() && !it->is_symlink()) written += it->file_size();
  EXPECT_EQ(written, 2u << 20);
}

TEST_F(FileMoves, ARenameNeverReplacesWhatHoldsTheNewName) {
  put(at("a.txt"), "A");
  put(at("taken.txt"), "theirs");
  fs::create_symlink(at("nowhere").string(), at("dangling"));
  for (const char* name : {"taken.txt", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run("renameFile", {{"path", at("a.txt").string()}, {"newName", name}}),
              "failed: 重命名失败：" + util::os_error_text(EEXIST));
    EXPECT_EQ(util::read_file(at("a.txt")), "A");
  }
  EXPECT_EQ(util::read_file(at("taken.txt")), "theirs");
  EXPECT_TRUE(fs::is_symlink(at("dangling")));
  EXPECT_EQ(run("renameFile", {{"path", at("a.txt").string()}, {"newName", "b.txt"}}),
            "已重命名为 " + at("b.txt").string());
}

}  // namespace
}  // namespace halcyra::rpa
