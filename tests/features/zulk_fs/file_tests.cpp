#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "tests/support/file_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "util/base64.hpp"
#include "features/zulk_fs/file.hpp"

namespace halcyra::zulk_fs {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

TEST(ReadFile, TextBase64AndBufferViewsOfTheSameBytes) {
  TestApp t(false);
  struct Case {
    std::string bytes, content, base64;
  };
  const Case cases[] = {
      {"", "", ""},
      {"fo\x80", "fo\xEF\xBF\xBD", "Zm+A"},
      {"\xEF\xBB\xBFhi\r\n", "\xEF\xBB\xBFhi\r\n", "77u/aGkNCg=="},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path file = t.data_dir() / ("f" + std::to_string(i++) + ".txt");
    write_file(file, c.bytes);
    auto text = t.invoke("zulkReadFileContent", {{"filePath", file.string()}});
    ASSERT_TRUE(text.ok) << text.error;
    EXPECT_EQ(text.value["success"], true);
    EXPECT_EQ(text.value["content"], c.content);
    EXPECT_EQ(text.value["file_name"], file.filename().string());
    auto b64 = t.invoke("zulkReadFileBase64", {{"filePath", file.string()}});
    EXPECT_EQ(b64.value["base64"], c.base64);
    EXPECT_EQ(b64.value["size"], c.bytes.size());
    auto buffer = t.invoke("zulkReadFileBuffer", {{"filePath", file.string()}});
    ASSERT_EQ(buffer.value["buffer"].size(), c.bytes.size());
    for (std::size_t k = 0; k < c.bytes.size(); ++k)
      EXPECT_EQ(buffer.value["buffer"][k], static_cast<unsigned char>(c.bytes[k]));
  }
}

TEST(ReadFile, FailuresKeepEveryKeyWithNulls) {
  TestApp t(false);
  auto folder = t.invoke("zulkReadFileContent", {{"filePath", t.data_dir().string()}});
  EXPECT_EQ(
      folder.dump(),
      R"~({"success":false,"content":null,"file_path":null,"file_name":null,"error":"Is a directory (os error 21)"})~");
  auto empty = t.invoke("zulkReadFileBase64", {{"filePath", ""}});
  EXPECT_EQ(
      empty.dump(),
      R"({"success":false,"base64":null,"file_path":null,"file_name":null,"size":null,"error":"filePath 不能为空"})");
  auto missing = t.invoke("zulkReadFileBuffer", json::Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error,
            "invalid args `filePath` for command `zulkReadFileBuffer`: command zulkReadFileBuffer "
            "missing required key filePath");
}

TEST(WriteFile, TextWriteMakesFoldersAndReplacesContent) {
  TestApp t(false);
  fs::path file = t.data_dir() / "a" / "b" / "c.txt";
  auto first =
      t.invoke("zulkWriteFileContent",
               {{"filePath", file.string()}, {"content", "one\r\ntwo"}, {"projectId", "p1"}});
  EXPECT_EQ(first.dump(), R"({"success":true,"file_path":")" + file.string() +
                              R"(","file_name":"c.txt","project_id":"p1","error":null})");
  t.invoke("zulkWriteFileContent", {{"filePath", file.string()}, {"content", "x"}});
  EXPECT_EQ(read_file(file), "x");
}

// The text and base64 writes share one writer; each takes its payload under its own key and
// refuses a call without it by that key.
TEST(WriteFile, EachWriteTakesItsOwnPayloadKey) {
  TestApp t(false);
  struct Case {
    std::string command, key, payload, written;
  };
  const Case cases[] = {
      {"zulkWriteFileContent", "content", "hi\n", "hi\n"},
      {"zulkWriteFileBase64", "base64", "aGkA", std::string("hi\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    fs::path file = t.data_dir() / (c.key + ".bin");
    auto written = t.invoke(c.command, {{"filePath", file.string()}, {c.key, c.payload}});
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.value["success"], true);
    EXPECT_EQ(read_file(file), c.written);
    // The other write's key is no payload for this one.
    const std::string other = c.key == "content" ? "base64" : "content";
    auto refused = t.invoke(c.command, {{"filePath", file.string()}, {other, c.payload}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "invalid args `" + c.key + "` for command `" + c.command +
                                 "`: command " + c.command + " missing required key " + c.key);
    EXPECT_EQ(read_file(file), c.written);
  }
}

TEST(WriteFile, AccessDeniedHasItsOwnTextForTextWritesOnly) {
  TempDir dir;
  fs::path locked = dir.path() / "locked";
  fs::create_directories(locked);
  testing::open_up(dir.path());
  fs::permissions(locked, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  std::string path = (locked / "x.txt").string();
  std::string text = testing::run_unprivileged([&] {
    return *write_file_content(path, "hi", std::nullopt).error + "|" +
           *write_file_base64(path, "aGk=", "p").error;
  });
  EXPECT_EQ(text, "权限不足: " + path + "|Permission denied (os error 13)");
}

TEST(WriteFile, Base64AcceptsDataUrlsAndReportsCodecFaults) {
  TempDir dir;
  struct Case {
    std::string input;
    std::optional<std::string> written;  // none: the write fails with error
    std::string error;
  };
  const Case cases[] = {
      {"data:text/plain;base64,aGk=", "hi", ""},
      {" aGk=\n", "hi", ""},
      {"aGk", std::nullopt, "Base64 解码失败: Invalid padding"},
      {"a,GkK", std::nullopt, "Base64 解码失败: Invalid symbol 44, offset 1."},
      {"data:;base64,", std::nullopt, "Base64 内容为空"},
      {"  \n", std::nullopt, "Base64 内容为空"},
      {"aGk=aGk=", std::nullopt, "Base64 解码失败: Invalid symbol 61, offset 3."},
      {"aGl=", std::nullopt, "Base64 解码失败: Invalid last symbol 108, offset 2."},
      {"aGk-", std::nullopt, "Base64 解码失败: Invalid symbol 45, offset 3."},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path file = dir.path() / ("new" + std::to_string(i++)) / "f.bin";
    auto r = write_file_base64(file.string(), c.input, "p1");
    EXPECT_EQ(r.project_id, "p1");
    if (c.written) {
      EXPECT_TRUE(r.success) << c.input;
      EXPECT_EQ(read_file(file), *c.written);
    } else {
      EXPECT_FALSE(r.success) << c.input;
      EXPECT_EQ(r.error, c.error) << c.input;
      EXPECT_FALSE(r.file_path);
    }
  }
  // The parent folder is made before decoding, so a bad text leaves it behind.
  EXPECT_TRUE(fs::is_directory(dir.path() / "new2"));
  EXPECT_FALSE(fs::exists(dir.path() / "new4"));
}

TEST(CreateFile, OfficeExtensionsGetBlankDocumentsOthersTheContent) {
  TempDir dir;
  auto docx = create_file(dir.path().string(), "Report.DOCX", "ignored", std::nullopt);
  ASSERT_TRUE(docx.success) << *docx.error;
  std::string bytes = read_file(dir.path() / "Report.DOCX");
  EXPECT_EQ(bytes.substr(0, 2), "PK");
  EXPECT_NE(bytes.find("word/document.xml"), std::string::npos);
  for (const char* name : {"b.xlsx", "c.pptx"}) {
    ASSERT_TRUE(create_file(dir.path().string(), name, "ignored", std::nullopt).success) << name;
    EXPECT_EQ(read_file(dir.path() / name).substr(0, 2), "PK") << name;
  }
  EXPECT_NE(read_file(dir.path() / "c.pptx").find("ppt/slides/slide1.xml"), std::string::npos);

  auto dotted = create_file(dir.path().string(), ".docx", "plain", "p");
  EXPECT_TRUE(dotted.success);
  EXPECT_EQ(read_file(dir.path() / ".docx"), "plain");

  auto nested = create_file(dir.path().string(), "sub/n.txt", std::nullopt, std::nullopt);
  EXPECT_EQ(nested.file_path, (dir.path() / "sub/n.txt").string());
  EXPECT_EQ(read_file(dir.path() / "sub/n.txt"), "");
}

TEST(CreateFile, RefusesMissingParentsAndExistingTargets) {
  TempDir dir;
  write_file(dir.path() / "x.txt", "keep");
  struct Case {
    std::string parent, name, error;
  };
  const Case cases[] = {
      {"", "a.txt", "父目录不存在"},
      {(dir.path() / "missing").string(), "a.txt", "父目录不存在"},
      {dir.path().string(), "x.txt", "文件已存在"},
      {dir.path().string(), "", "文件已存在"},
  };
  for (const auto& c : cases) {
    auto r = create_file(c.parent, c.name, "new", "p2");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error) << c.parent << " " << c.name;
    EXPECT_EQ(r.project_id, "p2");
  }
  EXPECT_EQ(read_file(dir.path() / "x.txt"), "keep");
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(util::base64_decode(util::base64_encode(bytes)), bytes);
    bytes += static_cast<char>(i * 37);
  }
}


TEST(WriteFile, AFailedWriteLeavesTheOldContentWhole) {
  TempDir dir;
  const fs::path file = dir.path() / "kept.txt";
  const std::string old_content = "the old content";
  write_file(file, old_content);
  // The write runs out of room part way (a file size limit here, a full disk in life).
  std::string outcome = testing::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string big(64 * 1024, 'x');
    auto text = write_file_content(file.string(), big, std::nullopt);
    auto binary = write_file_base64(file.string(), util::base64_encode(big), std::nullopt);
    return std::string(text.success ? "ok" : "failed") + "|" +
           (binary.success ? "ok" : "failed");
  });
  EXPECT_EQ(outcome, "failed|failed");
  EXPECT_EQ(read_file(file), old_content);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "a temporary file was left behind";
}

TEST(WriteFile, WritesGoThroughLinksAndKeepPermissionBits) {
  TempDir dir;
  const fs::path real = dir.path() / "real.sh", link = dir.path() / "link.sh";
  write_file(real, "old");
  fs::permissions(real, fs::perms::owner_all | fs::perms::group_read);  // 0740
  fs::create_symlink("real.sh", link);
  EXPECT_TRUE(write_file_content(link.string(), "new", std::nullopt).success);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_all | fs::perms::group_read);
  EXPECT_TRUE(write_file_base64(link.string(), "YmluYXJ5", std::nullopt).success);
  EXPECT_EQ(read_file(real), "binary");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));

  // A new file gets the usual permissions of a new file.
  const mode_t old_mask = ::umask(022);
  EXPECT_TRUE(write_file_content((dir.path() / "fresh.txt").string(), "f", std::nullopt).success);
  ::umask(old_mask);
  EXPECT_EQ(fs::status(dir.path() / "fresh.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

}  // namespace
}  // namespace halcyra::zulk_fs
