#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "features/agent_tools/media_read.hpp"
#include "features/agent_tools/read_tool.hpp"
#include "features/agent_tools/text_read.hpp"
#include "json/json.hpp"
#include "stb_image_write.h"
#include "tests/support/file_fixture.hpp"
#include "tests/support/picture_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/base64.hpp"

namespace halcyra::agent_tools {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

ReadFileResult read(ReadStateMap& states, const fs::path& path,
                    std::optional<std::int64_t> offset = std::nullopt,
                    std::optional<std::int64_t> limit = std::nullopt,
                    std::optional<std::string> pages = std::nullopt) {
  return agent_read_file(states, path.string(), offset, limit, pages);
}

TEST(ReadTool, TextWindowsAndMessages) {
  TempDir dir;
  ReadStateMap states;
  fs::path file = dir.path() / "a.txt";
  write_file(file, "\xEF\xBB\xBFone\r\ntwo\nthree\n");
  auto whole = read(states, file);
  ASSERT_TRUE(whole.success) << whole.message;
  EXPECT_EQ(whole.kind, "text");
  EXPECT_EQ(whole.data, "one\ntwo\nthree");
  EXPECT_EQ(whole.message, "查询成功");
  EXPECT_EQ(*whole.original_content, "\xEF\xBB\xBFone\r\ntwo\nthree\n");
  EXPECT_EQ(*whole.total_lines, 3);
  auto state = states.lookup(file.string());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->view_range);
  EXPECT_TRUE(state->content);

  auto window = read(states, file, 2, 1);
  EXPECT_EQ(window.data, "two");
  EXPECT_EQ(*window.start_line, 2);
  EXPECT_FALSE(window.original_content);
  EXPECT_EQ(states.lookup(file.string())->view_range->offset, 2);

  auto zero = read(states, file, -5, 0);
  EXPECT_EQ(zero.data, "one");
  EXPECT_EQ(*zero.start_line, 1);
  auto beyond = read(states, file, 10);
  EXPECT_EQ(beyond.message, "起始行 10 超出文件总行数 3");
  EXPECT_EQ(beyond.data, "");
  write_file(dir.path() / "empty.txt", "");
  EXPECT_EQ(read(states, dir.path() / "empty.txt").message, "文件为空");
}

TEST(ReadTool, Refusals) {
  TempDir dir;
  ReadStateMap states;
  write_file(dir.path() / "bin.dat", std::string("ab\0cd", 5));
  write_file(dir.path() / "archive.tar.gz", "text");
  std::string control(2000, 'a');
  for (int i = 0; i < 52; ++i) control[i * 10] = '\f';
  write_file(dir.path() / "ff.txt", control);
  const std::string prefix = "查询失败，失败原因: ";
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"  ", prefix + "Read工具需要 file_path 参数"},
      {"~/x.txt", prefix + "文件路径必须是绝对路径，不能是相对路径"},
      {"/dev/tty", prefix + "不允许读取设备路径: /dev/tty"},
      {"/proc/self/fd/0", prefix + "不允许读取设备路径: /proc/self/fd/0"},
      {dir.path().string(), prefix + "路径不是文件: " + dir.path().string()},
      {(dir.path() / "bin.dat").string(),
       prefix + "文件包含二进制内容，无法按文本读取: " + (dir.path() / "bin.dat").string()},
      {(dir.path() / "ff.txt").string(),
       prefix + "文件包含二进制内容，无法按文本读取: " + (dir.path() / "ff.txt").string()},
      {(dir.path() / "archive.tar.gz").string(),
       prefix + "不支持直接读取二进制文件: " + (dir.path() / "archive.tar.gz").string()},
  };
  for (const auto& c : cases) {
    auto result = agent_read_file(states, c.path, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.kind, "error");
    EXPECT_EQ(result.message, c.message) << c.path;
    EXPECT_FALSE(result.file_path);
  }
  EXPECT_EQ(states.size(), 0u);
}

TEST(ReadTool, LargeFilesAndTokenBudget) {
  TempDir dir;
  ReadStateMap states;
  // 200 KB of ASCII read whole is over the token budget and records nothing.
  fs::path medium = dir.path() / "medium.txt";
  write_file(medium, std::string(200 * 1024, 'x'));
  auto refused = read(states, medium);
  EXPECT_EQ(refused.message.rfind("查询失败，失败原因: 文件内容约 51200 tokens", 0), 0u);
  EXPECT_FALSE(states.lookup(medium.string()));
  // Over 256 KiB: the first 2000 lines, and the whole text as snapshot.
  fs::path large = dir.path() / "large.txt";
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "line " + std::to_string(i) + "\n";
  write_file(large, text);
  auto first = read(states, large);
  EXPECT_EQ(*first.num_lines, 2000);
  EXPECT_EQ(*first.total_lines, 30000);
  EXPECT_FALSE(first.original_content);
  EXPECT_EQ(first.message,
            "查询成功（文件较大，仅返回前2000行；已记录完整编辑快照，可继续使用 Edit）");
  EXPECT_EQ(*states.lookup(large.string())->content, text);
  // Invalid UTF-8 in a large file read whole: the lines could be shown, but no snapshot can be
  // made, so the read fails and records nothing.
  fs::path latin = dir.path() / "latin.txt";
  write_file(latin, text + "caf\xE9\n");
  auto lossy = read(states, latin);
  EXPECT_EQ(lossy.message.rfind("查询失败，失败原因: 无法建立完整编辑快照: ", 0), 0u);
  EXPECT_FALSE(states.lookup(latin.string()));
  write_file(latin, "caf\xE9\n");
  auto small_lossy = read(states, latin);
  EXPECT_EQ(small_lossy.message, "查询成功（已按 UTF-8 宽松解码）");
  EXPECT_EQ(*small_lossy.encoding, "utf8-lossy");
  EXPECT_EQ(small_lossy.data, "caf\uFFFD");
  // Over 50 MiB whole is refused; a window of it is streamed.
  fs::path huge = dir.path() / "huge.txt";
  std::string line(99, 'y');
  line += '\n';
  std::string huge_text;
  huge_text.reserve(60 * 1024 * 1024);
  while (huge_text.size() < 60u * 1024 * 1024) huge_text += line;
  write_file(huge, huge_text);
  auto whole = read(states, huge);
  EXPECT_NE(whole.message.find("超过 Edit 可处理上限 50.0MB"), std::string::npos);
  auto window = read(states, huge, 1, 100);
  EXPECT_EQ(*window.num_lines, 100);
  EXPECT_EQ(*window.total_lines, static_cast<std::int64_t>(huge_text.size() / 100));
}

// Files over 10 MiB read whole: the first 2000 lines are shown, the rest only counted (with
// the UTF-8 check of the snapshot done on the same pass), and the snapshot is the file's bytes.
TEST(ReadTool, LargeFilesCountedPastTheWindow) {
  TempDir dir;
  // 39 characters and a line feed per line (2000 of them within the token budget), just over
  // 10 MiB.
  std::string body;
  std::int64_t body_lines = 0;
  for (; body.size() <= 10u * 1024 * 1024; ++body_lines) {
    std::string line = "row " + std::to_string(body_lines) + " ";
    line.resize(39, 'q');
    body += line + "\n";
  }
  struct Case {
    const char* name;
    std::string head;  // before the body
    std::string tail;  // after it
    std::int64_t extra_lines;
    bool snapshot;  // false: the read is refused for want of valid UTF-8
    const char* first_line;
  };
  const Case cases[] = {
      {"feed at the end", "", "", 0, true, "row 0 qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"},
      {"unterminated last line", "", "end of it, seven bytes short", 1, true, nullptr},
      {"CRLF and a mark first", "\xEF\xBB\xBFtop\r\n", "x\r\ny\r\n", 3, true, "top"},
      {"UTF-8 past the window", "", "caf\xC3\xA9 \xE4\xB8\xAD\n\xF0\x9F\x98\x80", 2, true, nullptr},
      {"invalid byte past the window", "", "caf\xE9\n", 1, false, nullptr},
      {"cut sequence at the end", "", "\xE4\xB8", 1, false, nullptr},
      {"invalid byte in the window", "caf\xE9\n", "", 1, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadStateMap states;
    fs::path path = dir.path() / "big.txt";
    std::string text = c.head + body + c.tail;
    write_file(path, text);
    auto result = read(states, path);
    if (!c.snapshot) {
      EXPECT_EQ(result.message.rfind("查询失败，失败原因: 无法建立完整编辑快照: ", 0), 0u);
      EXPECT_FALSE(states.lookup(path.string()));
      continue;
    }
    EXPECT_EQ(result.message,
              "查询成功（文件较大，仅返回前2000行；已记录完整编辑快照，可继续使用 Edit）");
    EXPECT_EQ(*result.num_lines, 2000);
    EXPECT_EQ(*result.total_lines, body_lines + c.extra_lines);
    if (c.first_line) {
      EXPECT_EQ(result.data.substr(0, result.data.find('\n')), c.first_line);
    }
    // The window's lines as a ranged read gives them.
    ReadStateMap other;
    auto ranged = read(other, path, 1, 2000);
    ASSERT_TRUE(ranged.success) << ranged.message;
    EXPECT_EQ(result.data, ranged.data);
    EXPECT_EQ(*ranged.total_lines, *result.total_lines);
    auto state = states.lookup(path.string());
    ASSERT_TRUE(state && state->content);
    EXPECT_TRUE(*state->content == text);
  }
}

// A file large enough to be read by several readers at once (each counting the line feeds of
// its own part): the counts, the snapshot and the window must come out as one reader gives
// them, with multi-byte text across the parts' edges and a bad byte in the last part refused.
TEST(ReadTool, LargeFilesReadInPartsAtOnce) {
  TempDir dir;
  std::string text;
  std::int64_t lines = 0;
  for (; text.size() < (20u << 20); ++lines)
    text += "ligne " + std::to_string(lines) + (lines % 3 ? " café 中文\r\n" : " plain\n");
  text += "no line feed at the end";
  ++lines;
  fs::path path = dir.path() / "parts.txt";
  write_file(path, text);
  ReadStateMap states;
  auto whole = read(states, path);
  ASSERT_TRUE(whole.success) << whole.message;
  EXPECT_EQ(*whole.total_lines, lines);
  auto state = states.lookup(path.string());
  ASSERT_TRUE(state && state->content);
  EXPECT_TRUE(*state->content == text);
  ReadStateMap other;
  auto ranged = read(other, path, 1, 2000);
  ASSERT_TRUE(ranged.success) << ranged.message;
  EXPECT_EQ(*ranged.total_lines, lines);
  auto direct = read_text_lines(path, text.size(), 1, 2000, true);
  EXPECT_EQ(direct.content, ranged.data);
  EXPECT_EQ(direct.total_lines, lines);
  EXPECT_TRUE(direct.raw_bytes_utf8);
  // One bad byte near the end: no snapshot.
  text[text.size() - 5] = static_cast<char>(0xE9);
  write_file(path, text);
  auto bad = read_text_lines(path, text.size(), 1, 2000, true);
  EXPECT_FALSE(bad.raw_bytes_utf8);
  EXPECT_EQ(bad.total_lines, lines);
}

TEST(ReadTool, Notebooks) {
  TempDir dir;
  ReadStateMap states;
  fs::path book = dir.path() / "n.ipynb";
  write_file(book, R"({"cells":[{"cell_type":"code","source":["a = 1\n","a"],)"
                   R"("outputs":[{"text":["x","\n"]},{"data":{}}]},{"source":7}]})");
  auto result = read(states, book, 3, 4);
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.kind, "notebook");
  EXPECT_EQ(result.data,
            "[\n  {\n    \"cell_type\": \"code\",\n    \"source\": \"a = 1\\na\",\n    \"output\": "
            "\"x\"\n  },\n  {\n    \"cell_type\": \"unknown\",\n    \"source\": \"7\",\n    "
            "\"output\": \"\"\n  }\n]");
  EXPECT_EQ(states.lookup(book.string())->view_range->offset, 3);
  write_file(book, R"({"cells":{}})");
  EXPECT_EQ(read(states, book).message, "查询失败，失败原因: Notebook 缺少 cells 字段");
}

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
}

std::string png_of(int width, int height, bool noisy, int channels = 3) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * channels);
  unsigned state = 12345;
  for (auto& p : pixels) {
    state = state * 1103515245 + 12345;
    p = noisy ? static_cast<unsigned char>(state >> 16) : 128;
  }
  std::string out;
  stbi_write_png_to_func(append_bytes, &out, width, height, channels, pixels.data(),
                         width * channels);
  return out;
}

TEST(ReadTool, ImagesAndPdfs) {
  TempDir dir;
  ReadStateMap states;
  write_file(dir.path() / "small.PNG", png_of(10, 8, false));
  auto small = read(states, dir.path() / "small.PNG");
  ASSERT_TRUE(small.success) << small.message;
  EXPECT_EQ(small.kind, "image");
  EXPECT_EQ(*small.media_type, "image/png");
  EXPECT_EQ(*small.width, 10);
  EXPECT_EQ(*small.encoding, "base64");
  EXPECT_EQ(small.data.rfind("图像文件: " + (dir.path() / "small.PNG").string() + " (image/png, ", 0),
            0u);
  // A noisy transparent image over the budget comes back as an opaque JPEG, dimensions of the
  // original kept.
  write_file(dir.path() / "big.png", png_of(600, 400, true, 4));
  auto big = read(states, dir.path() / "big.png");
  ASSERT_TRUE(big.success) << big.message;
  EXPECT_EQ(*big.media_type, "image/jpeg");
  EXPECT_EQ(*big.width, 600);
  auto jpeg = decode_image(util::base64_decode(*big.base64));
  EXPECT_EQ(jpeg.width, 600u);  // within the box: only the quality changes
  EXPECT_EQ(jpeg.channels, 3);
  write_file(dir.path() / "fake.png", "not an image");
  EXPECT_EQ(read(states, dir.path() / "fake.png").message.rfind("查询失败，失败原因: 图片解码失败: ", 0), 0u);
  write_file(dir.path() / "d.svg", "<svg/>");
  auto svg = read(states, dir.path() / "d.svg");
  EXPECT_EQ(*svg.media_type, "image/svg+xml");
  EXPECT_FALSE(svg.width);
  write_file(dir.path() / "doc.PDF", "%PDF-1.4 tiny");
  auto pdf = read(states, dir.path() / "doc.PDF", std::nullopt, std::nullopt, std::string("  "));
  ASSERT_TRUE(pdf.success);
  EXPECT_EQ(*pdf.page_range, "  ");
  EXPECT_EQ(*pdf.base64, "JVBERi0xLjQgdGlueQ==");
  EXPECT_FALSE(read(states, dir.path() / "doc.PDF", std::nullopt, std::nullopt, "1-3").success);
  write_file(dir.path() / "empty.pdf", "");
  EXPECT_EQ(read(states, dir.path() / "empty.pdf").message, "查询失败，失败原因: PDF 文件为空");
  // The record's keys stand in their order, base64 tenth.
  std::string json = json::dump(json::encode(pdf));
  EXPECT_LT(json.find("\"size\":"), json.find("\"base64\":"));
  EXPECT_LT(json.find("\"base64\":"), json.find("\"mediaType\":"));
}

// A picture far over the token budget even in the larger box: it comes back in the smaller box
// (900 × 600 for 3000 × 2000, as fitted from the original), its flat half still its colour.
TEST(ReadTool, AnImageOverTheBudgetInBothBoxesComesBackInTheSmallerOne) {
  TempDir dir;
  ReadStateMap states;
  const int width = 3000, height = 2000;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  unsigned state = 777;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      state = state * 1103515245 + 12345;
      const bool noisy = x < width / 2;
      p[0] = noisy ? static_cast<unsigned char>(state >> 16) : 40;
      p[1] = noisy ? static_cast<unsigned char>(state >> 8) : 160;
      p[2] = noisy ? static_cast<unsigned char>(state >> 24) : 220;
    }
  std::string png;
  stbi_write_png_to_func(append_bytes, &png, width, height, 3, pixels.data(), width * 3);
  write_file(dir.path() / "wide.png", png);
  auto result = read(states, dir.path() / "wide.png");
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(*result.media_type, "image/jpeg");
  EXPECT_EQ(*result.width, width);
  auto jpeg = decode_image(util::base64_decode(*result.base64));
  ASSERT_EQ(jpeg.width, 900u);
  ASSERT_EQ(jpeg.height, 600u);
  for (std::uint32_t x : {500u, 700u, 890u}) {
    const unsigned char* p = &jpeg.pixels[(std::size_t{300} * jpeg.width + x) * 3];
    EXPECT_NEAR(p[0], 40, 8) << x;
    EXPECT_NEAR(p[1], 160, 8) << x;
    EXPECT_NEAR(p[2], 220, 8) << x;
  }
}

// Camera photos (61 MP progressive, 45 MP baseline, 24 MP as before) open within the decode
// budget and under 1.5 GiB of peak; a JPEG of 20,000 scans is answered at once; a sparse file of
// 3 GiB is refused by its size before any of it is read. The figures are printed.
TEST(ReadTool, CameraPhotosOpenAndHugeFilesAreRefusedBySize) {
  TempDir dir;
  ReadStateMap states;
  struct Photo {
    const char* name;
    std::uint32_t width, height;
    bool progressive;
  };
  const Photo photos[] = {{"61mp.jpg", 9504, 6336, true},
                          {"45mp.jpg", 8192, 5464, false},
                          {"24mp.jpg", 6000, 4000, false}};
  for (const Photo& p : photos) {
    const auto path = dir.path() / p.name;
    halcyra::testing::write_camera_jpeg(path, p.width, p.height, p.progressive);
    ReadFileResult result;
    const auto mib = halcyra::testing::added_peak_mib([&] { result = read(states, path); });
    std::printf("agent read of %s (%ux%u, %s): %llu MiB peak\n", p.name, p.width, p.height,
                p.progressive ? "progressive" : "baseline", static_cast<unsigned long long>(mib));
    ASSERT_TRUE(result.success) << p.name << ": " << result.message;
    EXPECT_EQ(*result.width, static_cast<std::int64_t>(p.width));
    EXPECT_EQ(*result.media_type, "image/jpeg");
    EXPECT_LT(mib, 1536u) << p.name;
  }
  // A progressive JPEG of 20,000 scans is answered at once: the decoder stops at its 101st.
  write_file(dir.path() / "scans.jpg", halcyra::testing::many_scans_jpeg(8000, 5000, 20000));
  const auto start = std::chrono::steady_clock::now();
  auto scans = read(states, dir.path() / "scans.jpg");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  EXPECT_EQ(scans.message,
            "查询失败，失败原因: 图片解码失败: JPEG decoding failed: more than 100 scans");
  const auto big = dir.path() / "big.png";
  halcyra::testing::write_sparse_file(big, 3ull << 30);
  ReadFileResult refused;
  const auto mib = halcyra::testing::added_peak_mib([&] { refused = read(states, big); });
  EXPECT_EQ(refused.message, "查询失败，失败原因: 图片大小 3072.0MB 超过限制 20.0MB");
  EXPECT_LT(mib, 200u);
}

TEST(MediaRead, ExtensionsAndResampling) {
  EXPECT_EQ(lowercase_extension("PHOTO.JPG"), "jpg");
  EXPECT_EQ(lowercase_extension(".bashrc"), "");
  EXPECT_EQ(lowercase_extension("Makefile"), "");
  EXPECT_EQ(lowercase_extension("archive.tar.gz"), "gz");
  EXPECT_EQ(lowercase_extension("x."), "");
  DecodedImage image{3000, 1000, 3, std::vector<std::uint8_t>(3000 * 1000 * 3, 200)};
  std::string jpeg = compress_image_to_jpeg(image, 1400, 1000, 70);
  auto decoded = decode_image(jpeg);
  EXPECT_EQ(decoded.width, 1400u);
  EXPECT_EQ(decoded.height, 467u);
  // A flat image stays flat through the filter.
  EXPECT_NEAR(decoded.pixels[decoded.pixels.size() / 2], 200, 3);
}

}  // namespace
}  // namespace halcyra::agent_tools
