// The comparison kinds: Myers' example and the greedy script's choices, unified and context
// forms with their hunk merging and line numbers, the limits, and file, digest and folder
// comparisons on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "features/rpa/nodes_diff.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;

std::string script(const std::string& a, const std::string& b) {
  auto left = util::split_text_lines(a);
  auto right = util::split_text_lines(b);
  std::string out;
  for (const auto& step : compute_line_diff(left, right)) {
    if (!out.empty()) out += ' ';
    out += step.kind == LineDiffKind::equal ? '=' : step.kind == LineDiffKind::remove ? '-' : '+';
    out += step.line;
  }
  return out;
}

TEST(LineDiff, GreedyShortestScript) {
  EXPECT_EQ(script("a\nb\nc\na\nb\nb\na", "c\nb\na\nb\na\nc"), "-a -b =c +b =a =b -b =a +c");
  EXPECT_EQ(script("", ""), "");
  EXPECT_EQ(script("", "x"), "+x");
  EXPECT_EQ(script("x\n", ""), "-x");
  EXPECT_EQ(script("a\r\nb\r\n", "a\nb"), "=a =b");
  EXPECT_EQ(script("a\nb\nc", "a\nx\nc"), "=a -b +x =c");
  EXPECT_EQ(script("p\nq", "r\ns"), "-p -q +r +s");
}

TEST(TextCompare, UnifiedAndContextForms) {
  EXPECT_EQ(rpa_compare_texts("a\nb\nc", "a\nx\nc", false),
            "--- a\n+++ b\n@@ -1,3 +1,3 @@\n a\n-b\n+x\n c");
  EXPECT_EQ(rpa_compare_texts("a\nb\nc", "a\nx\nc", true),
            "*** a\n--- b\n***************\n*** 1,3 ****\n a\n!b\n c\n--- 1,3 ----\n a\n!x\n c");
  EXPECT_EQ(rpa_compare_texts("a\nb", "b\nc", true),
            "*** a\n--- b\n***************\n*** 1,2 ****\n-a\n b\n--- 1,2 ----\n b\n+c");
  EXPECT_EQ(rpa_compare_texts("", "x", false), "--- a\n+++ b\n@@ -1,0 +1,1 @@\n+x");
  EXPECT_EQ(rpa_compare_texts("a\r\nb\r\n", "a\nb", false), "");
  EXPECT_EQ(rpa_compare_texts("", "", true), "");

  // Changes at lines 1 and 8 (six equal lines between) share a hunk; at 1 and 9, two hunks.
  auto numbered = [](int count, int changed_a, int changed_b) {
    std::string text;
    for (int i = 1; i <= count; ++i)
      text += (i == changed_a || i == changed_b ? "X" : "l" + std::to_string(i)) + "\n";
    return text;
  };
  std::string plain = numbered(20, 0, 0);
  std::string one = rpa_compare_texts(plain, numbered(20, 1, 8), false);
  EXPECT_EQ(std::count(one.begin(), one.end(), '@'), 4) << one;
  EXPECT_NE(one.find("@@ -1,11 +1,11 @@"), std::string::npos) << one;
  std::string two = rpa_compare_texts(plain, numbered(20, 1, 9), false);
  EXPECT_EQ(std::count(two.begin(), two.end(), '@'), 8) << two;
  EXPECT_NE(two.find("@@ -1,4 +1,4 @@"), std::string::npos) << two;
  EXPECT_NE(two.find("@@ -6,7 +6,7 @@"), std::string::npos) << two;

  std::string lines4000(4000 * 2, '\0');
  for (std::size_t i = 0; i < lines4000.size(); i += 2) {
    lines4000[i] = 'x';
    lines4000[i + 1] = '\n';
  }
  EXPECT_EQ(rpa_compare_texts(lines4000, lines4000, false), "");
  EXPECT_EQ(testing::failure_of([&] { rpa_compare_texts(lines4000 + "y", "", false); }),
            "文本超过 4000 行");
  EXPECT_EQ(testing::failure_of([&] { rpa_compare_texts("", std::string(2'000'001, 'a'), false); }),
            "文本超过 200 万字符");
  EXPECT_EQ(testing::failure_of([&] { rpa_compare_texts(std::string(2'000'000, 'a'), "", false); }),
            "(no failure)");
  // Texts that share nothing take the longest script; it must finish without harm.
  std::string left, right;
  for (int i = 0; i < 4000; ++i) {
    left += "l" + std::to_string(i) + "\n";
    right += "r" + std::to_string(i) + "\n";
  }
  std::string all = rpa_compare_texts(left, right, false);
  EXPECT_NE(all.find("@@ -1,4000 +1,4000 @@"), std::string::npos);
}

class DiffNodes : public testing::RpaNodeTest {
 protected:
  DiffNodes() : RpaNodeTest("exec-diff", "wf-diff001") {}
  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
  // Writes a file, making its folders first.
  static void put(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    util::write_file(path, bytes);
  }
  halcyra::testing::TempDir dir_;
};

TEST_F(DiffNodes, TextsFilesDigestsAndFolders) {
  EXPECT_EQ(out("textDiff", {{"input", "a\nb\nc"}, {"text2", "a\nx\nc"}}),
            "--- a\n+++ b\n@@ -1,3 +1,3 @@\n a\n-b\n+x\n c");
  EXPECT_EQ(out("textContext", {{"input", "same\n"}, {"text2", "same"}}), "");

  put(at("one.txt"), "a\nb\nc\n");
  put(at("two.txt"), "a\nx\nc\n");
  EXPECT_EQ(out("fileDiff", {{"source", at("one.txt")}, {"target", at("two.txt")}}),
            Json::parse(R"([{"op":"delete","text":"b"},{"op":"insert","text":"x"}])"));
  EXPECT_EQ(out("fileDiff", {{"source", " "}, {"target", at("two.txt")}}), "failed: 源路径不能为空");
  put(at("bad.txt"), "\xff");
  EXPECT_EQ(out("fileDiff", {{"source", at("bad.txt")}, {"target", at("two.txt")}}).get<std::string>().rfind(
                "failed: 读取 " + at("bad.txt") + " 失败：", 0),
            0u);

  Json hashes = out("fileHashCompare", {{"source", at("one.txt")}, {"target", at("one.txt")}, {"algorithm", "md5"}});
  EXPECT_EQ(hashes["equal"], true);
  EXPECT_EQ(hashes["source"].get<std::string>().size(), 32u);
  Json sha = out("fileHashCompare", {{"source", at("one.txt")}, {"target", at("two.txt")}});
  EXPECT_EQ(sha["equal"], false);
  EXPECT_EQ(sha["target"].get<std::string>().size(), 64u);
  EXPECT_EQ(out("fileHashCompare", {{"source", dir_.path().string()}, {"target", at("one.txt")}}),
            "failed: " + dir_.path().string() + " 不是文件");

  put(at("left/same.txt"), "s");
  put(at("left/sub/changed.txt"), "1");
  put(at("left/only.txt"), "l");
  put(at("right/same.txt"), "s");
  put(at("right/sub/changed.txt"), "2");
  put(at("right/sub/new.txt"), "r");
  EXPECT_EQ(out("folderDiff", {{"source", at("left")}, {"target", at("right")}}),
            Json::parse(R"({"equal":false,"onlyLeft":["only.txt"],"onlyRight":["sub/new.txt"],
                            "different":["sub/changed.txt"]})"));
  EXPECT_EQ(out("folderDiff", {{"source", at("left")}, {"target", at("left")}})["equal"], true);
  EXPECT_EQ(out("folderDiff", {{"source", at("left")}, {"target", at("one.txt")}}),
            "failed: 文件夹差异的两边都必须是文件夹");
}

}  // namespace
}  // namespace halcyra::rpa
