// The host's side of a viewer's file work: operations on paths near the root are refused
// before anything is touched, and an upload over a file the host's user has replaces it only
// once every byte is there.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>
#include <filesystem>
#include <string>

#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/host_files.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/special_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/error_texts.hpp"
#include "util/ids.hpp"

namespace halcyra::remote_desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(HostFiles, PathsWithFewerThanThreePiecesAreRefusedBeforeAnythingChanges) {
  // A name nothing has at the root, so a refusal that failed would show.
  const std::string fresh = "halcyra-guard-" + util::new_uuid_v4().substr(0, 8);
  testing::TempDir dir;
  const fs::path deep = dir.path() / "kept";
  fs::create_directories(deep);
  struct Case {
    const char* op;
    std::string path;
    std::string name;
    const char* error;
  };
  const Case cases[] = {
      {"mkdir", "/", "", "不能操作这个目录"},
      {"mkdir", "/", fresh, "不能操作这个目录"},  // "/" + name is a top-level folder
      {"mkdir", "/" + fresh, "", "不能操作这个目录"},
      {"mkdir", "/tmp/..", fresh, "不能操作这个目录"},
      {"delete", "/", "", "不能操作这个目录"},
      {"delete", "/tmp", "", "不能操作这个目录"},
      {"delete", "/tmp/", "", "不能操作这个目录"},
      {"delete", "//tmp", "", "不能操作这个目录"},
      {"delete", "/" + fresh, "", "不能操作这个目录"},
      {"delete", deep.string(), "", ""},  // three pieces deep or more: carried out
      {"delete", "/tmp/x/../..", "", "不能操作这个目录"},
      {"rename", "/tmp", fresh, "不能操作这个目录"},
      {"rename", "/" + fresh, "y", "不能操作这个目录"},
      {"mkdir", dir.path().string(), "made", ""},
      {"rename", (dir.path() / "made").string(), "renamed", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rd_files_op(c.op, c.path, c.name), c.error) << c.op << " " << c.path << " " << c.name;
  EXPECT_FALSE(fs::exists("/" + fresh));
  EXPECT_TRUE(fs::is_directory("/tmp"));
  EXPECT_FALSE(fs::exists(deep));
  EXPECT_TRUE(fs::is_directory(dir.path() / "renamed"));
}

TEST(HostFiles, ARenameNeverReplacesAFileAtTheNewName) {
  testing::TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  write_file(work / "draft.txt", "the viewer's draft");
  write_file(work / "report.txt", "the host user's report");
  EXPECT_EQ(rd_files_op("rename", (work / "draft.txt").string(), "report.txt"),
            "重命名失败: " + util::os_error_text(EEXIST));
  EXPECT_EQ(read_file(work / "report.txt"), "the host user's report");
  EXPECT_EQ(read_file(work / "draft.txt"), "the viewer's draft");
  // A free name is taken as before.
  EXPECT_EQ(rd_files_op("rename", (work / "draft.txt").string(), "final.txt"), "");
  EXPECT_EQ(read_file(work / "final.txt"), "the viewer's draft");
  EXPECT_FALSE(fs::exists(work / "draft.txt"));
}

// The acknowledgements the host sent, in order.
std::vector<std::string> acks(OutgoingQueue& queue) {
  std::vector<std::string> out;
  queue.close();
  while (auto message = queue.pop())
    if (auto* ack = std::get_if<msg::FileAck>(&*message)) out.push_back(ack->error);
  return out;
}

TEST(HostFiles, AnUploadReplacesTheOlderFileOnlyWhenWhole) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "photo.jpg";
  const std::string old_text = "the host user's photo";
  const std::string part(24576, 'a'), last(100, 'b');
  auto chunk = [](const std::string& id, std::uint64_t offset, const std::string& bytes, bool eof) {
    return msg::FileChunk{id, offset, util::base64_encode(bytes), eof};
  };

  // Cut off: the viewer goes after the first chunk.
  write_file(target, old_text);
  {
    HostFiles files;
    OutgoingQueue queue(64);
    ASSERT_EQ(files.upload_start("u1", target.string()), "");
    files.upload_chunk(chunk("u1", 0, part, false), queue);
    EXPECT_EQ(read_file(target), old_text);
    files.close_uploads();
    EXPECT_EQ(acks(queue), std::vector<std::string>{});
  }
  EXPECT_EQ(read_file(target), old_text);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A listing does not show an upload in progress.
  HostFiles files;
  OutgoingQueue queue(64);
  ASSERT_EQ(files.upload_start("u2", target.string()), "");
  files.upload_chunk(chunk("u2", 0, part, false), queue);
  const msg::DirList listing = rd_files_list("l", dir.path().string());
  ASSERT_EQ(listing.entries.size(), 2u);  // ".." and the photo
  EXPECT_EQ(listing.entries[1].name, "photo.jpg");
  EXPECT_EQ(listing.entries[1].size, old_text.size());

  // Whole: the new bytes take the name at once.
  files.upload_chunk(chunk("u2", part.size(), last, true), queue);
  EXPECT_EQ(acks(queue), std::vector<std::string>{""});
  EXPECT_EQ(read_file(target), part + last);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// What the host sent for one download: the file's bytes, and the acknowledgement's error (empty
// when the download ended with its last chunk).
struct Sent {
  std::string bytes;
  std::string error;
};
Sent download(const fs::path& path) {
  auto queue = std::make_shared<OutgoingQueue>(64);
  {
    HostFiles files;
    files.send_file("d", path.string(), queue);
  }  // its workers are done once it goes
  queue->close();
  Sent sent;
  while (auto message = queue->pop()) {
    if (auto* chunk = std::get_if<msg::FileChunk>(&*message))
      sent.bytes += util::base64_decode(chunk->data_base64);
    if (auto* ack = std::get_if<msg::FileAck>(&*message)) sent.error = ack->error;
  }
  return sent;
}

std::string upload(const fs::path& path, const std::string& bytes) {
  HostFiles files;
  OutgoingQueue queue(64);
  const std::string started = files.upload_start("u", path.string());
  if (!started.empty()) return started;
  files.upload_chunk(msg::FileChunk{"u", 0, util::base64_encode(bytes), true}, queue);
  const std::vector<std::string> answered = acks(queue);
  return answered.empty() ? "no answer" : answered.back();
}

// Every file operation of the host takes the path as the viewer named it: "t.txt " and "d " are
// other entries than "t.txt" and "d", which no operation on them touches.
TEST(HostFiles, EveryOperationTakesThePathAsNamed) {
  testing::TempDir dir;
  const fs::path work = dir.path() / "work";
  struct Twin {
    std::string plain, given;
  };
  const Twin twins[] = {{"t.txt", "t.txt "}, {"t.txt", " t.txt"}, {"t.txt", "t.txt\n"}};
  for (const auto& tw : twins) {
    SCOPED_TRACE("[" + tw.given + "]");
    fs::remove_all(work);
    fs::create_directories(work / "d");
    fs::create_directories(work / "d ");
    write_file(work / "d" / "only-plain", "p");
    write_file(work / "d " / "only-given", "g");
    const fs::path plain = work / tw.plain, given = work / tw.given;
    write_file(plain, "plain");
    write_file(given, "given");

    const msg::DirList listing = rd_files_list("l", (work / "d ").string());
    ASSERT_EQ(listing.entries.size(), 2u) << listing.error;  // ".." and the one entry
    EXPECT_EQ(listing.entries[1].name, "only-given");
    const Sent sent = download(given);
    EXPECT_EQ(sent.error, "");
    EXPECT_EQ(sent.bytes, "given");
    EXPECT_EQ(upload(given, "uploaded"), "");
    EXPECT_EQ(read_file(given), "uploaded");
    EXPECT_EQ(rd_files_op("rename", given.string(), tw.given + ".r"), "");
    EXPECT_EQ(read_file(work / (tw.given + ".r")), "uploaded");
    EXPECT_EQ(rd_files_op("mkdir", work.string(), tw.given + ".m"), "");
    EXPECT_TRUE(fs::is_directory(work / (tw.given + ".m")));
    EXPECT_FALSE(fs::exists(work / (tw.plain + ".m")));
    EXPECT_EQ(rd_files_op("delete", (work / (tw.given + ".r")).string(), ""), "");
    EXPECT_FALSE(fs::exists(work / (tw.given + ".r")));
    // The blank-less twin is as it was.
    EXPECT_EQ(read_file(plain), "plain");
    EXPECT_FALSE(fs::exists(work / (tw.plain + ".r")));
    EXPECT_EQ(read_file(work / "d" / "only-plain"), "p");
  }
  // White space alone as a new name is still no name.
  EXPECT_EQ(rd_files_op("rename", (work / "t.txt").string(), "  "), "名称无效");
}

// A named pipe or a device is neither read for a download nor written by an upload: refused at
// once, said as what it is, and kept as it was.
TEST(HostFiles, APipeOrADeviceIsRefusedAtOnceAndKept) {
  testing::TempDir dir;
  const fs::path pipe = dir.path() / "pipe", device = dir.path() / "null";
  const std::vector<testing::SpecialFile> cases = testing::make_pipe_and_device(pipe, device);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.string());
    EXPECT_EQ(download(c.entry).error, "打开文件失败: " + c.kind);
    EXPECT_EQ(upload(c.entry, "data"), "创建文件失败: " + c.kind);
    ASSERT_TRUE(testing::kept_as_made(c));
  }
}

}  // namespace
}  // namespace halcyra::remote_desktop
