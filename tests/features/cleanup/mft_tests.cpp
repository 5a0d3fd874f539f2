#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "features/cleanup/classify.hpp"
#include "features/cleanup/listing.hpp"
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

// A volume made by hand: a boot sector and a table at cluster 4 whose first record ($MFT)
// holds only a $DATA attribute with the given run list. The file is sparse, file_bytes long.
std::string crafted_volume(const fs::path& path, const std::vector<unsigned char>& runs,
                           std::uint64_t declared_sectors, std::uint64_t file_bytes) {
  auto put = [](std::string& b, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  std::string image(4 * 4096 + 1024, '\0');
  std::memcpy(image.data() + 3, "NTFS    ", 8);
  put(image, 11, 512, 2);
  image[13] = 8;
  put(image, 40, declared_sectors, 8);
  put(image, 48, 4, 8);
  image[64] = static_cast<char>(0xF6);  // records of 2^10 bytes
  std::size_t r = 4 * 4096;
  std::memcpy(image.data() + r, "FILE", 4);
  put(image, r + 4, 48, 2);  // update sequence array at 48, three entries
  put(image, r + 6, 3, 2);
  put(image, r + 20, 56, 2);  // first attribute
  put(image, r + 22, 1, 2);   // in use
  put(image, r + 48, 1, 2);
  put(image, r + 510, 1, 2);
  put(image, r + 1022, 1, 2);
  std::size_t a = r + 56, length = 64 + ((runs.size() + 1 + 7) / 8) * 8;
  put(image, a, 0x80, 4);
  put(image, a + 4, length, 4);
  image[a + 8] = 1;  // non-resident
  put(image, a + 32, 64, 2);
  std::memcpy(image.data() + a + 64, runs.data(), runs.size());
  put(image, a + length, 0xFFFFFFFF, 4);
  std::ofstream(path, std::ios::binary) << image;
  fs::resize_file(path, file_bytes);
  return path.string();
}

std::optional<std::vector<MftEntry>> read_image(const std::string& path,
                                                const std::atomic<bool>* cancel = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY);
  auto entries = read_master_file_table_fd(fd, cancel);
  ::close(fd);
  return entries;
}

// A table run of 2^47 clusters on a 64 KiB image, and one past the volume's declared end,
// give no table at once instead of a walk over what the volume cannot hold.
TEST(CraftedVolume, RunsBeyondTheVolumeGiveNoTable) {
  halcyra::testing::TempDir dir;
  const std::vector<unsigned char> huge = {0x16, 0, 0, 0, 0, 0, 0x80, 4};
  EXPECT_FALSE(read_image(crafted_volume(dir.path() / "huge.img", huge, 1ULL << 52, 65536)));
  const std::vector<unsigned char> past_end = {0x11, 64, 4};  // 64 clusters on a 32-cluster volume
  EXPECT_FALSE(
      read_image(crafted_volume(dir.path() / "past.img", past_end, 32 * 8, 1 << 20)));
}

TEST(CraftedVolume, RunListDecodingIsChecked) {
  constexpr std::uint64_t kVolume = 1ULL << 30;
  struct Case {
    const char* what;
    std::vector<unsigned char> list;
    std::optional<std::vector<MftRun>> runs;
  };
  using Runs = std::vector<MftRun>;
  const Case cases[] = {
      {"two runs, the second before the first", {0x21, 2, 0x10, 0, 0x11, 1, 0xF8, 0},
       Runs{{0x10 * 4096ULL, 2 * 4096, false}, {8 * 4096ULL, 4096, false}}},
      {"sparse run", {0x01, 3, 0}, Runs{{0, 3 * 4096, true}}},
      {"length field of 9 bytes", {0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"offset field of 15 bytes", {0xF1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0},
       std::nullopt},
      {"length times cluster overflows", {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1},
       std::nullopt},
      {"start overflows", {0x81, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,
                           0x81, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0}, std::nullopt},
      {"start before the volume", {0x11, 1, 0xFF, 0}, std::nullopt},
      {"run past the volume", {0x31, 1, 0x00, 0x00, 0x04, 0}, std::nullopt},
      {"empty run", {0x11, 0, 4, 0}, std::nullopt},
      {"cut short", {0x31, 1, 4}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto runs = decode_mft_runs(c.list.data(), c.list.size(), 4096, kVolume);
    ASSERT_EQ(runs.has_value(), c.runs.has_value()) << c.what;
    if (!runs) continue;
    ASSERT_EQ(runs->size(), c.runs->size()) << c.what;
    for (std::size_t i = 0; i < runs->size(); ++i) {
      EXPECT_EQ((*runs)[i].offset, (*c.runs)[i].offset) << c.what;
      EXPECT_EQ((*runs)[i].length, (*c.runs)[i].length) << c.what;
      EXPECT_EQ((*runs)[i].sparse, (*c.runs)[i].sparse) << c.what;
    }
  }
}

// Runs work on a thread with a small stack, as a scan's own thread may have.
void on_small_stack(std::function<void()> work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 512 * 1024);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(CraftedVolume, DeepChainsAndCyclesOfFolders) {
  constexpr std::uint64_t kDepth = 40000;
  std::vector<MftEntry> entries;
  for (std::uint64_t i = 0; i < kDepth; ++i) {
    MftEntry entry;
    entry.name = i + 1 == kDepth ? "cache" : "d";
    entry.parent = i == 0 ? 5 : 100 + i - 1;
    entry.record = 100 + i;
    entry.is_dir = true;
    entries.push_back(entry);
  }
  constexpr std::uint64_t kLeafBytes = std::uint64_t{1} << 30;
  entries.push_back({"f", 100 + kDepth - 1, 90, kLeafBytes, kLeafBytes, 0, false, false});
  // Two folders naming each other as parent, and one folder named twice in the root.
  entries.push_back({"a", 60, 61, 0, 0, 0, true, false});
  entries.push_back({"b", 61, 60, 0, 0, 0, true, false});
  entries.push_back({"loop", 5, 60, 0, 0, 0, true, false});
  entries.push_back({"again", 5, 60, 0, 0, 0, true, false});
  std::uint64_t depth = 0, loop_nodes = 0, root_bytes = 0;
  std::string last;
  std::vector<CleanupInsight> insights;
  std::vector<std::string> hits;
  on_small_stack([&] {
    ScanProgress progress;
    std::atomic<bool> cancel{false};
    ScanTree tree = build_mft_tree("/", entries, true, false, progress, cancel);
    for (const ScanNode* node = &tree.root; !node->children.empty(); ++depth) {
      const ScanNode* next = &node->children.front();
      for (const auto& c : node->children)
        if (c.name == "d" || c.name == "cache" || c.name == "f") next = &c;
      if (next->name == "f") {
        last = next->name;
        break;
      }
      node = next;
    }
    std::vector<const ScanNode*> pending;
    for (const auto& c : tree.root.children)
      if (c.name != "d") pending.push_back(&c);
    while (!pending.empty()) {
      const ScanNode* node = pending.back();
      pending.pop_back();
      ++loop_nodes;
      for (const auto& c : node->children) pending.push_back(&c);
    }
    // The rest of a scan and its listing walk the same chain: none may recurse per level.
    roll_up(tree.root);
    root_bytes = tree.root.bytes;
    classify_tree(tree);
    insights = collect_insights(tree, 0);
    TileOptions options;
    options.needle = "F";
    for (const auto& entry : build_folder_listing(tree, "/", options, {}).entries)
      hits.push_back(entry.path);
  });  // the tree is destroyed on the small stack too
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(root_bytes, kLeafBytes);
  ASSERT_EQ(insights.size(), 1u);
  EXPECT_EQ(insights[0].name, "cache");
  EXPECT_EQ(insights[0].path.size(), 2 * (kDepth - 1) + std::string("/cache").size());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_TRUE(hits[0].ends_with("/cache/f")) << hits[0].substr(hits[0].size() - 40);
  EXPECT_EQ(last, "f");
  // loop, its child b, b's child a (whose child would be b again), and again (not expanded twice).
  EXPECT_LE(loop_nodes, 4u);
}

TEST_F(NtfsImage, CancelStopsTheTableRead) {
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(read_image(image_.string(), &cancel));
  std::atomic<bool> go_on{false};
  EXPECT_TRUE(read_image(image_.string(), &go_on));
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
