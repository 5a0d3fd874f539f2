#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "features/cleanup/mft.hpp"
#include "features/cleanup/scan.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::cleanup {
namespace {

namespace fs = std::filesystem;

// An NTFS image made by mkntfs, with files copied in by ntfscp (no mount needed).
class NtfsImage : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.path() / "volume.img";
    fs::path small = dir_.path() / "small.txt", big = dir_.path() / "big.bin";
    std::ofstream(small) << "hello";
    std::ofstream(big, std::ios::binary) << std::string(100000, 'b');
    std::string img = image_.string();
    std::string script = "PATH=$PATH:/usr/sbin:/sbin; truncate -s 16M '" + img +
                         "' && mkntfs -F -Q -q -c 4096 '" + img + "' >/dev/null 2>&1 && ntfscp -f '" +
                         img + "' '" + small.string() + "' small.txt >/dev/null && ntfscp -f '" + img +
                         "' '" + big.string() + "' big.bin >/dev/null && ntfscp -f '" + img + "' '" +
                         small.string() + "' .dotfile >/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0) << "mkntfs and ntfscp (ntfs-3g) are needed";
  }

  std::vector<MftEntry> read() {
    int fd = ::open(image_.c_str(), O_RDONLY);
    auto entries = read_master_file_table_fd(fd);
    ::close(fd);
    EXPECT_TRUE(entries);
    return entries.value_or(std::vector<MftEntry>{});
  }

  std::map<std::string, const ScanNode*> root_children(const ScanTree& tree) {
    std::map<std::string, const ScanNode*> out;
    for (const auto& c : tree.root.children) out[c.name] = &c;
    return out;
  }

  halcyra::testing::TempDir dir_;
  fs::path image_;
};

TEST_F(NtfsImage, BuildsTheTreeFromTheTable) {
  std::vector<MftEntry> entries = read();
  ScanProgress progress;
  std::atomic<bool> cancel{false};
  ScanTree plain = build_mft_tree("/mnt/ntfs", entries, true, false, progress, cancel);
  auto names = root_children(plain);
  ASSERT_TRUE(names.count("small.txt"));
  ASSERT_TRUE(names.count("big.bin"));
  EXPECT_EQ(names["small.txt"]->bytes, 5u);
  EXPECT_EQ(names["big.bin"]->bytes, 100000u);
  EXPECT_GT(names["big.bin"]->modified, 1600000000u);
  EXPECT_FALSE(names.count(".dotfile"));
  EXPECT_FALSE(names.count("$MFT"));
  EXPECT_EQ(progress.files.load(), 2u);

  ScanProgress all_progress;
  ScanTree all = build_mft_tree("/mnt/ntfs", entries, false, true, all_progress, cancel);
  auto all_names = root_children(all);
  ASSERT_TRUE(all_names.count("$MFT"));
  EXPECT_TRUE(all_names["$MFT"]->hidden);
  EXPECT_GT(all_names["$MFT"]->bytes, 0u);
  ASSERT_TRUE(all_names.count("$Extend"));
  EXPECT_TRUE(all_names["$Extend"]->is_dir);
  EXPECT_FALSE(all_names["$Extend"]->children.empty());
  EXPECT_EQ(all_names["$Extend"]->modified, 0u);  // folders carry no time here
  EXPECT_TRUE(all_names.count(".dotfile"));
  EXPECT_EQ(all_names["small.txt"]->bytes, 0u);  // resident data: nothing allocated
  EXPECT_EQ(all_names["big.bin"]->bytes, 102400u);  // 25 clusters of 4096
}

TEST_F(NtfsImage, TornRecordIsLeftOut) {
  std::vector<MftEntry> entries = read();
  std::uint64_t record = 0;
  for (const auto& e : entries)
    if (e.name == "big.bin") record = e.record;
  ASSERT_GT(record, 0u);
  // The table starts at the cluster the boot sector names; records are 1024 bytes here.
  int fd = ::open(image_.c_str(), O_RDWR);
  unsigned char boot[512];
  ASSERT_EQ(::pread(fd, boot, 512, 0), 512);
  std::uint64_t cluster = static_cast<std::uint64_t>(boot[11] | (boot[12] << 8)) * boot[13];
  std::uint64_t mft_cluster = 0;
  for (int i = 7; i >= 0; --i) mft_cluster = (mft_cluster << 8) | boot[48 + i];
  off_t end_of_first_sector = static_cast<off_t>(mft_cluster * cluster + record * 1024 + 510);
  unsigned char torn[2] = {0xAB, 0xCD};
  ASSERT_EQ(::pwrite(fd, torn, 2, end_of_first_sector), 2);
  ::close(fd);
  for (const auto& e : read()) EXPECT_NE(e.name, "big.bin");
}

TEST_F(NtfsImage, CancelAndNonNtfsVolumes) {
  std::vector<MftEntry> entries = read();
  ScanProgress progress;
  std::atomic<bool> cancel{true};
  EXPECT_THROW(build_mft_tree("/mnt/ntfs", entries, true, true, progress, cancel), util::Error);
  EXPECT_TRUE(progress.cancelled.load());

  fs::path zeros = dir_.path() / "zeros.img";
  std::ofstream(zeros, std::ios::binary) << std::string(65536, '\0');
  int fd = ::open(zeros.c_str(), O_RDONLY);
  EXPECT_FALSE(read_master_file_table_fd(fd));
  ::close(fd);
  EXPECT_FALSE(read_master_file_table("/"));  // not an NTFS mount: the walk runs
}

// The driver reads the table of an NTFS volume mounted at the scanned folder (here ntfs-3g
// over the image), and walks it when links are to be followed.
TEST_F(NtfsImage, DriverReadsTheTableOfAMountedVolume) {
  fs::path mount = dir_.path() / "mnt";
  fs::create_directories(mount);
  std::string command = "PATH=$PATH:/usr/sbin:/sbin; timeout 20 ntfs-3g -o ro '" + image_.string() +
                        "' '" + mount.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "ntfs-3g cannot mount here (no FUSE)";
  std::string root = fs::canonical(mount).string();
  ScanProgress table_progress, walk_progress;
  std::atomic<bool> cancel{false};
  std::optional<ScanTree> from_table, walked;
  try {
    from_table = run_scan(root, std::nullopt, {2, true, true, false, false}, table_progress, cancel);
    walked = run_scan(root, std::nullopt, {2, true, true, true, false}, walk_progress, cancel);
  } catch (...) {
  }
  std::system(("umount '" + mount.string() + "' || fusermount -u '" + mount.string() + "'").c_str());
  ASSERT_TRUE(from_table && walked);
  auto table_names = root_children(*from_table);
  EXPECT_TRUE(table_names.count("$MFT"));  // only the table shows the metadata files
  EXPECT_EQ(table_names["big.bin"]->bytes, 100000u);
  EXPECT_EQ(from_table->root.category, Category::Other);
  auto walked_names = root_children(*walked);
  EXPECT_FALSE(walked_names.count("$MFT"));
  EXPECT_EQ(walked_names["big.bin"]->bytes, 100000u);
}

TEST(Fixup, ChecksEverySectorEnd) {
  std::vector<unsigned char> record(1024, 0);
  std::memcpy(record.data(), "FILE", 4);
  record[4] = 48;  // array offset
  record[6] = 3;   // count: sequence number and two sector ends
  record[48] = 0x11, record[49] = 0x22;  // sequence number
  record[50] = 0xA1, record[51] = 0xA2;
  record[52] = 0xB1, record[53] = 0xB2;
  record[510] = 0x11, record[511] = 0x22, record[1022] = 0x11, record[1023] = 0x22;
  std::vector<unsigned char> copy = record;
  EXPECT_TRUE(apply_fixup(copy.data(), copy.size()));
  EXPECT_EQ(copy[510], 0xA1);
  EXPECT_EQ(copy[1023], 0xB2);
  record[1023] = 0;
  EXPECT_FALSE(apply_fixup(record.data(), record.size()));
}

}  // namespace
}  // namespace halcyra::cleanup
