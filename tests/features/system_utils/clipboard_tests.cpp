// The clipboard commands against a real X clipboard: each test program runs its own Xvfb,
// and other owners are xclip processes started here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "features/system_utils/clipboard.hpp"
#include "platform/process/child_process.hpp"
#include "platform/image/image_codec.hpp"
#include "tests/support/picture_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/features/system_utils/area_app.hpp"
#include "tests/support/xvfb.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::system_utils {
namespace {

namespace fs = std::filesystem;
using json::Json;

// What another program pastes for a target.
std::string paste(const std::string& target) {
  platform::ChildOptions options;
  options.argv = {"xclip", "-selection", "clipboard", "-o", "-t", target};
  auto result = platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(5));
  return result.stdout_bytes;
}

// Another program owning the clipboard with one target (xclip keeps serving it), once its
// serving copy answers.
void own_clipboard(const std::string& bytes, const std::optional<std::string>& target = std::nullopt) {
  platform::ChildOptions options;
  options.argv = {"xclip", "-selection", "clipboard", "-i"};
  if (target) options.argv.insert(options.argv.end(), {"-t", *target});
  options.discard_output = true;
  options.contain = false;  // another program's: its serving copy outlives the run
  auto result = platform::run_child_to_end(options, bytes, std::chrono::seconds(5));
  ASSERT_EQ(result.exit_code, 0);
  for (int i = 0; i < 200 && paste(target.value_or("UTF8_STRING")) != bytes; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string file_uri(const fs::path& path) { return "file://" + util::percent_encode(path.string(), true); }

platform::RgbaImage sample_image() {
  platform::RgbaImage image;
  image.width = 3;
  image.height = 2;
  image.pixels = std::string("\xff\x00\x00\xff\x00\xff\x00\x80\x00\x00\xff\x00"
                             "\x10\x20\x30\x40\xff\xff\xff\xff\x00\x00\x00\xff", 24);
  return image;
}

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb could not start";
    root_ = fs::canonical(dir_.path());
  }

  Json invoke(const std::string& name, const Json& args = Json::object()) {
    auto result = app_.invoke(name, args);
    EXPECT_TRUE(result.ok) << name << ": " << result.error;
    return result.value;
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    util::write_file(path, bytes);
    return path;
  }

  halcyra::testing::Xvfb xvfb_;
  halcyra::testing::TempDir dir_;
  fs::path root_;
  testing::AreaApp app_;
};

const Json kOk = Json::parse(R"({"success":true,"error":null})");

TEST_F(Clipboard, TextRoundTripsByUsAndByAnotherOwner) {
  struct Case {
    std::string text;
    bool by_us;
  };
  for (const Case& c : {Case{"  two  blanks  ", true}, Case{"中文", true}, Case{"  中文 x\t", false},
                        Case{"   ", false}}) {
    SCOPED_TRACE(c.text);
    if (c.by_us)
      EXPECT_EQ(invoke("clipboardWriteText", {{"text", c.text}}), kOk);
    else
      own_clipboard(c.text);
    EXPECT_EQ(paste("UTF8_STRING"), c.text);
    EXPECT_EQ(invoke("clipboardReadText"), Json(c.text));
    EXPECT_EQ(read_clipboard_text(), c.text);
    Json read = invoke("clipboardRead");
    EXPECT_EQ(json::dump(read),
              json::dump(Json{{"success", true},
                              {"data", {{"type", "text"}, {"mimeType", "text/plain"}, {"data", c.text},
                                        {"size", c.text.size()}, {"fileName", nullptr},
                                        {"extension", nullptr}}},
                              {"items", nullptr},
                              {"error", nullptr}}));
    EXPECT_EQ(invoke("clipboardAvailableFormats"), Json::array({"text/plain"}));
  }
  own_clipboard("中文");
  EXPECT_EQ(invoke("clipboardRead")["data"]["size"], 6);
}

TEST_F(Clipboard, ClearAndWriteFileLeaveText) {
  EXPECT_EQ(invoke("clipboardWriteFile", {{"filePath", "/no/such file.txt"}}), kOk);
  EXPECT_EQ(invoke("clipboardReadText"), Json("/no/such file.txt"));
  EXPECT_EQ(invoke("clipboardClear"), kOk);
  EXPECT_EQ(invoke("clipboardReadText"), Json(""));
  EXPECT_EQ(json::dump(invoke("clipboardRead")),
            R"({"success":true,"data":null,"items":null,"error":null})");
  EXPECT_EQ(invoke("clipboardAvailableFormats"), Json::array());
  EXPECT_EQ(invoke("clipboardWriteText", {{"text", ""}}), kOk);
}

TEST_F(Clipboard, ArgumentAndImageFailures) {
  for (const char* name : {"clipboardWriteText", "clipboardWriteFile", "clipboardWriteImage"}) {
    auto missing = app_.invoke(name, Json::object());
    EXPECT_FALSE(missing.ok) << name;
    EXPECT_NE(missing.error.find("missing required key"), std::string::npos) << missing.error;
  }
  auto wrong = app_.invoke("clipboardWriteText", {{"text", 5}});
  EXPECT_FALSE(wrong.ok);

  auto png = platform::encode_png(sample_image());
  write("real.png", png);
  write("mislabelled.jpg", png);
  write("damaged.png", png.substr(0, 40));
  fs::create_directories(root_ / "folder.png");
  struct Case {
    std::string path;
    std::string error_prefix;
  };
  for (const Case& c : {Case{"  \t ", "图片路径不能为空"}, Case{(root_ / "none.png").string(), "图片文件不存在"},
                        // The name as given: white space around it names another file.
                        Case{(root_ / "real.png").string() + " ", "图片文件不存在"},
                        Case{(root_ / "real.png").string() + "\n", "图片文件不存在"},
                        Case{(root_ / "mislabelled.jpg").string(), "读取图片失败: "},
                        Case{(root_ / "damaged.png").string(), "读取图片失败: "},
                        Case{(root_ / "folder.png").string(), "读取图片失败: "}}) {
    SCOPED_TRACE(c.path);
    Json reply = invoke("clipboardWriteImage", {{"imagePath", c.path}});
    EXPECT_EQ(reply["success"], false);
    ASSERT_TRUE(reply["error"].is_string());
    EXPECT_EQ(reply["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << reply["error"];
    if (c.error_prefix.back() != ' ') {
      EXPECT_EQ(reply["error"], c.error_prefix);
    }
  }
}

// A PNG of 1,000 zTXt chunks (3 MB, each text 3 MB inflated) goes to the clipboard as its 16 × 16
// pixels, under 600 MiB of peak: libpng neither inflates nor keeps the texts.
TEST_F(Clipboard, APngOfCompressedTextsCostsItsPixels) {
  fs::path path = write("texts.png", halcyra::testing::png_of_compressed_texts(1000, 3'000'000));
  Json reply;
  const auto mib = halcyra::testing::added_peak_mib(
      [&] { reply = invoke("clipboardWriteImage", {{"imagePath", path.string()}}); });
  std::printf("clipboardWriteImage of a PNG of 1000 zTXt chunks: %llu MiB peak\n",
              static_cast<unsigned long long>(mib));
  EXPECT_EQ(reply, kOk);
  EXPECT_EQ(platform::decode_png(paste("image/png")).width, 16u);
  EXPECT_LT(mib, 600u);
}

TEST_F(Clipboard, ImageRoundTripAsRgbaPng) {
  auto image = sample_image();
  fs::path path = write("picture.PNG", platform::encode_png(image));
  EXPECT_EQ(invoke("clipboardWriteImage", {{"imagePath", path.string()}}), kOk);
  EXPECT_EQ(platform::decode_png(paste("image/png")).pixels, image.pixels);

  Json read = invoke("clipboardRead");
  ASSERT_TRUE(read["data"].is_object()) << read.dump();
  const Json& item = read["data"];
  EXPECT_EQ(item["type"], "image");
  EXPECT_EQ(item["mimeType"], "image/png");
  EXPECT_EQ(item["extension"], "png");
  EXPECT_TRUE(item["fileName"].is_null());
  EXPECT_TRUE(read["items"].is_null());
  std::string bytes = util::base64_decode(item["data"].get<std::string>());
  EXPECT_EQ(item["size"], bytes.size());
  ASSERT_GT(bytes.size(), 25u);
  EXPECT_EQ(bytes[24], 8);   // bit depth
  EXPECT_EQ(bytes[25], 6);   // colour type RGBA
  EXPECT_EQ(platform::decode_png(bytes).pixels, image.pixels);

  EXPECT_EQ(invoke("clipboardReadText"), Json(""));
  EXPECT_EQ(invoke("clipboardAvailableFormats"), Json::array({"image/png"}));

  // A grey image from another program also comes back as RGBA.
  platform::RgbaImage grey{1, 1, std::string("\x7f\x7f\x7f\xff", 4)};
  own_clipboard(platform::encode_png(grey), "image/png");
  Json again = invoke("clipboardRead");
  std::string grey_png = util::base64_decode(again["data"]["data"].get<std::string>());
  EXPECT_EQ(grey_png[25], 6);
  EXPECT_EQ(platform::decode_png(grey_png).pixels, grey.pixels);
}

// What another program gets when it asks the clipboard for a target: none when the owner
// refuses it (xclip exits non-zero without output).
std::optional<std::string> ask(const std::string& target) {
  platform::ChildOptions options;
  options.argv = {"xclip", "-selection", "clipboard", "-o", "-t", target};
  auto result = platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(5));
  if (result.timed_out || result.exit_code != 0) return std::nullopt;
  return result.stdout_bytes;
}

TEST_F(Clipboard, OurCopyAnswersOnlyTheTargetsItLists) {
  const std::string png = platform::encode_png(sample_image());
  fs::path picture = write("listed.png", png);
  struct Case {
    const char* command;
    Json args;
    std::string listed;
    std::string expected;
    std::string refused;
  };
  for (const Case& c : {Case{"clipboardWriteText", {{"text", "hello"}}, "UTF8_STRING", "hello", "image/png"},
                        Case{"clipboardWriteImage", {{"imagePath", picture.string()}}, "image/png", png,
                             "UTF8_STRING"}}) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(invoke(c.command, c.args), kOk);
    std::string targets = ask("TARGETS").value_or("(refused)");
    EXPECT_NE(targets.find(c.listed), std::string::npos) << targets;
    EXPECT_EQ(targets.find(c.refused), std::string::npos) << targets;
    EXPECT_EQ(ask(c.listed), c.expected);
    EXPECT_EQ(ask(c.refused), std::nullopt);
    EXPECT_EQ(ask("STRING"), std::nullopt);
  }
}

TEST_F(Clipboard, OurCopyOutlivesTheCallAndEndsWhenAnotherOwnerTakesIt) {
  EXPECT_EQ(invoke("clipboardWriteText", {{"text", "kept"}}), kOk);
  // The serving programs on this test's display (other tests run displays of their own).
  const std::string ours = std::string("DISPLAY=") + std::getenv("DISPLAY");
  auto servers = [&] {
    platform::ChildOptions options;
    options.argv = {"pgrep", "-x", "halcyra-clipboa"};
    auto result = platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(5));
    long count = 0;
    for (std::string_view pid : util::split(result.stdout_bytes, '\n')) {
      if (pid.empty()) continue;
      std::string environ;
      try {
        environ = util::read_file("/proc/" + std::string(pid) + "/environ");
      } catch (const std::exception&) {
        continue;  // ended meanwhile
      }
      for (std::string_view entry : util::split(environ, '\0'))
        if (entry == ours) ++count;
    }
    return count;
  };
  EXPECT_EQ(ask("UTF8_STRING"), "kept");
  EXPECT_GE(servers(), 1);
  own_clipboard("theirs");
  EXPECT_EQ(ask("UTF8_STRING"), "theirs");
  // Once another program owns the clipboard the server has nothing left to serve.
  long left = servers();
  for (int i = 0; i < 200 && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = servers();
  }
  EXPECT_EQ(left, 0);
}

TEST_F(Clipboard, FilesFromEveryListOnceAndInOrder) {
  fs::path blank = write("with blank/a b.txt", "hello");
  fs::path report = write("Report.PDF", "%PDF");
  fs::path notes = write("notes.MD", "# n");
  fs::path ignore = write(".gitignore", "build/\n");
  fs::path archive = write("archive.tar.gz", "gz");
  fs::create_directories(root_ / "a folder");

  auto names = [](const Json& read) {
    std::vector<std::string> out;
    for (const auto& item : read["items"]) out.push_back(item["fileName"].get<std::string>());
    return out;
  };

  // text/uri-list: comments skipped, the folder skipped, CR LF endings.
  own_clipboard("# copied\r\n" + file_uri(blank) + "\r\n" + file_uri(root_ / "a folder") + "\r\n" +
                    file_uri(report) + "\r\n" + file_uri(blank) + "\r\n",
                "text/uri-list");
  Json read = invoke("clipboardRead");
  EXPECT_EQ(names(read), (std::vector<std::string>{"a b.txt", "Report.PDF"}));
  EXPECT_EQ(read["data"], read["items"][0]);
  EXPECT_EQ(read["items"][0]["data"], util::base64_encode("hello"));
  EXPECT_EQ(read["items"][0]["size"], 5);
  EXPECT_EQ(invoke("clipboardAvailableFormats"), Json::array({"application/octet-stream"}));
  EXPECT_EQ(invoke("clipboardReadText"), Json(""));  // the owner offers no text

  // GNOME's list.
  own_clipboard("copy\n" + file_uri(notes) + "\n" + file_uri(ignore), "x-special/gnome-copied-files");
  EXPECT_EQ(names(invoke("clipboardRead")), (std::vector<std::string>{"notes.MD", ".gitignore"}));

  // Paths named in the text, quoted or plain, repeated.
  std::string text = "\"" + archive.string() + "\"\r\n" + blank.string() + "\n" + archive.string() + "\n" +
                     (root_ / "a folder").string();
  EXPECT_EQ(invoke("clipboardWriteText", {{"text", text}}), kOk);
  read = invoke("clipboardRead");
  EXPECT_EQ(names(read), (std::vector<std::string>{"archive.tar.gz", "a b.txt"}));
  EXPECT_EQ(invoke("clipboardAvailableFormats"), Json::array({"application/octet-stream", "text/plain"}));

  // The MIME table.
  struct Case {
    fs::path path;
    const char* mime;
    Json extension;
  };
  for (const Case& c : {Case{report, "application/octet-stream", "pdf"}, Case{notes, "text/markdown", "md"},
                        Case{ignore, "application/octet-stream", nullptr},
                        Case{archive, "application/octet-stream", "gz"},
                        Case{blank, "text/plain", "txt"}}) {
    SCOPED_TRACE(c.path.string());
    Json item = json::encode(build_file_item(c.path.string()));
    EXPECT_EQ(item["mimeType"], c.mime);
    EXPECT_EQ(item["extension"], c.extension);
    EXPECT_EQ(item["fileName"], c.path.filename().string());
  }
  EXPECT_THROW(build_file_item((root_ / "a folder").string()), util::Error);
}

// Mended: the files of one read stop at 64 MiB in all; the rest are skipped like unreadable
// ones instead of growing the reply without bound.
TEST_F(Clipboard, FilesBeyondTheTotalBoundAreSkipped) {
  auto sparse = [&](const char* name, std::int64_t size) {
    fs::path path = write(name, "");
    fs::resize_file(path, std::uintmax_t(size));
    return path;
  };
  fs::path first = sparse("first.bin", 40 << 20);
  fs::path second = sparse("second.bin", 30 << 20);
  fs::path small = write("small.txt", "small");
  own_clipboard(file_uri(first) + "\n" + file_uri(second) + "\n" + file_uri(small), "text/uri-list");
  auto result = read_clipboard();
  ASSERT_TRUE(result.items);
  ASSERT_EQ(result.items->size(), 2u);
  EXPECT_EQ((*result.items)[0].file_name, "first.bin");
  EXPECT_EQ((*result.items)[1].file_name, "small.txt");
}

TEST_F(Clipboard, WithoutADisplayEveryCommandAnswersItsFailureForm) {
  std::string display = std::getenv("DISPLAY");
  ::unsetenv("DISPLAY");
  Json write = invoke("clipboardWriteText", {{"text", "x"}});
  EXPECT_EQ(write["success"], false);
  EXPECT_EQ(write["error"].get<std::string>().rfind("写入文本失败: ", 0), 0u);
  EXPECT_NE(write["error"].get<std::string>().find("no X display"), std::string::npos);
  EXPECT_EQ(invoke("clipboardReadText"), Json(""));
  EXPECT_EQ(json::dump(invoke("clipboardRead")),
            R"({"success":true,"data":null,"items":null,"error":null})");
  EXPECT_EQ(invoke("clipboardAvailableFormats"), Json::array());
  try {
    read_clipboard_text();
    ADD_FAILURE() << "no error";
  } catch (const util::Error& failure) {
    EXPECT_EQ(std::string(failure.what()).rfind("读取剪贴板失败: ", 0), 0u) << failure.what();
  }
  EXPECT_TRUE(clipboard_file_drop_list().empty());
  ::setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace halcyra::system_utils
