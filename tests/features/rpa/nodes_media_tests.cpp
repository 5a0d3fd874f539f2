// The media, QR and Word kinds on real programs and files: a clip made by ffmpeg probed,
// cut, converted and turned into a GIF; QR codes drawn and read back; Word tables read, text
// replaced and a hyperlink appended to a package built here, and the refusals of each.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "features/rpa/nodes_media.hpp"
#include "platform/system/archive.hpp"
#include "platform/process/child_process.hpp"
#include "platform/image/image_codec.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using json::Json;

class MediaNodes : public testing::RpaNodeTest {
 protected:
  MediaNodes() : RpaNodeTest("exec-media", "wf-media01") {}
  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
  halcyra::testing::TempDir dir_;
};

TEST_F(MediaNodes, QrCodesRoundTrip) {
  const std::string text = "价格 537 https://example.org/?q=1";
  EXPECT_EQ(run("qrGenerate", {{"text", text}, {"outputPath", at("codes/a.png")}}),
            "已生成二维码 " + at("codes/a.png"));
  auto image = platform::decode_image_file(at("codes/a.png"));
  EXPECT_EQ(image.width, image.height);
  EXPECT_EQ(image.width % 8, 0u);
  EXPECT_EQ(static_cast<unsigned char>(image.pixels[0]), 255);  // the quiet zone
  EXPECT_EQ(out("qrDecode", {{"path", at("codes/a.png")}}), text);
  EXPECT_EQ(run("qrGenerate", {{"text", "hi"}, {"outputPath", at("codes/b.jpg")}}),
            "已生成二维码 " + at("codes/b.jpg"));
  EXPECT_EQ(util::read_file(at("codes/b.jpg")).substr(0, 3), "\xff\xd8\xff");  // JPEG
  EXPECT_EQ(out("qrDecode", {{"path", at("codes/b.jpg")}}), "hi");
  // One 8-bit grey channel: the PNG's header says bit depth 8, colour type 0 (grey); the JPEG's
  // frame header one component.
  const std::string png = util::read_file(at("codes/a.png"));
  ASSERT_GE(png.size(), 26u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(static_cast<int>(png[24]), 8);
  EXPECT_EQ(static_cast<int>(png[25]), 0);
  const std::string jpeg = util::read_file(at("codes/b.jpg"));
  const std::size_t frame = jpeg.find("\xff\xc0");
  ASSERT_NE(frame, std::string::npos);
  EXPECT_EQ(static_cast<int>(jpeg[frame + 9]), 1) << "components";
  // A PNG under a ".jpg" name is opened as a JPEG, and refused.
  util::write_file(at("png.jpg"), png);
  EXPECT_EQ(out("qrDecode", {{"path", at("png.jpg")}}),
            "failed: 打开图片失败：JPEG decoding failed: not a JPEG image");
  // A one-character text fits version 1: 21 modules and the quiet zone, 8 pixels each.
  run("qrGenerate", {{"text", "1"}, {"outputPath", at("codes/one.png")}});
  EXPECT_EQ(platform::decode_image_file(at("codes/one.png")).width, 232u);

  EXPECT_EQ(run("qrGenerate", {{"text", std::string(2001, 'a')}, {"outputPath", at("x.png")}}),
            "failed: 二维码内容超过 2000 字符");
  EXPECT_EQ(run("qrGenerate", {{"text", " "}, {"outputPath", at("x.png")}}), "failed: 二维码内容不能为空");
  EXPECT_EQ(run("qrGenerate", {{"text", "x"}, {"outputPath", at("x.bmpx")}}).rfind("failed: 保存二维码失败：", 0), 0u);
  EXPECT_EQ(run("qrGenerate", {{"text", [] {
                std::string many;
                for (int i = 0; i < 2000; ++i) many += "中";
                return many;
              }()}, {"outputPath", at("big.png")}}),
            "failed: 生成二维码失败：data too long");
  EXPECT_FALSE(fs::exists(at("big.png")));
  util::write_file(at("blank.png"), platform::encode_png(platform::RgbaImage{
                                        16, 16, std::string(16 * 16 * 4, static_cast<char>(255))}));
  EXPECT_EQ(out("qrDecode", {{"path", at("blank.png")}}), "failed: 图片中未识别到二维码");
  EXPECT_EQ(out("qrDecode", {{"path", at("none.png")}}).get<std::string>().rfind("failed: 打开图片失败：", 0), 0u);
}

TEST_F(MediaNodes, FfmpegKindsOnAClip) {
  platform::ChildOptions make;
  make.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2",
               "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-shortest", "-c:v", "mpeg4",
               "-c:a", "aac", at("clip.mp4")};
  ASSERT_EQ(platform::run_child_to_end(make, std::nullopt, std::chrono::seconds(60)).exit_code, 0);

  Json probe = out("mediaProbe", {{"path", at("clip.mp4")}});
  ASSERT_TRUE(probe.is_object()) << probe;
  EXPECT_EQ(probe["streams"].size(), 2u);
  EXPECT_EQ(run("mediaExtractFrame", {{"path", at("clip.mp4")}, {"outputPath", at("out/frame.png")}}),
            "已抽帧到 " + at("out/frame.png"));
  EXPECT_EQ(platform::decode_image_file(at("out/frame.png")).width, 160u);
  // A time past the clip's end gives no frame: the node fails, also where an older file lies.
  EXPECT_EQ(run("mediaExtractFrame", {{"path", at("clip.mp4")}, {"outputPath", at("out/late.png")}, {"time", "5"}}),
            "failed: 抽帧失败：在 5 处没有可写出的帧");
  EXPECT_FALSE(fs::exists(at("out/late.png")));
  EXPECT_EQ(run("mediaExtractFrame", {{"path", at("clip.mp4")}, {"outputPath", at("out/frame.png")}, {"time", "5"}}),
            "failed: 抽帧失败：在 5 处没有可写出的帧");
  EXPECT_EQ(run("mediaToGif", {{"path", at("clip.mp4")}, {"outputPath", at("out/a.gif")}, {"fps", 99}}),
            "已转换 GIF：" + at("out/a.gif"));
  EXPECT_TRUE(fs::file_size(at("out/a.gif")) > 0);
  EXPECT_EQ(run("mediaExtractAudio", {{"path", at("clip.mp4")}, {"outputPath", at("out/a.wav")}}),
            "已提取音频到 " + at("out/a.wav"));
  EXPECT_EQ(run("mediaSetVolume", {{"path", at("out/a.wav")}, {"outputPath", at("out/b.wav")}, {"volume", 0.5}}),
            "已调整音量：" + at("out/b.wav"));
  EXPECT_EQ(run("mediaConvert", {{"path", at("out/b.wav")}, {"outputPath", at("out/c.mp3")}}),
            "已转换到 " + at("out/c.mp3"));
  EXPECT_EQ(out("mediaProbe", {{"path", at("out/c.mp3")}})["streams"][0]["codec_name"], "mp3");
  EXPECT_EQ(run("mediaConvert", {{"path", at("missing.mp4")}, {"outputPath", at("out/d.mp3")}}).rfind("failed: ffmpeg 失败：", 0),
            0u);
  EXPECT_EQ(run("mediaBurnSubtitles", {{"path", at("clip.mp4")}, {"subtitlePath", at("out")}, {"outputPath", at("s.mp4")}}),
            "failed: 字幕文件不存在");
  EXPECT_EQ(run("mediaDownload", {{"url", "ftp://x"}, {"outputPath", at("v.mp4")}}),
            "failed: 视频地址必须以 http:// 或 https:// 开头");

  // yt-dlp from a file server on loopback (its generic extractor takes a plain media address).
  platform::ChildOptions serve;
  serve.argv = {"python3", "-c",
                "import functools,http.server,sys\n"
                "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
                "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
                "print(s.server_address[1],flush=True)\ns.serve_forever()",
                dir_.path().string()};
  auto server = platform::ChildProcess::spawn(serve);
  std::string port;
  for (int i = 0; i < 100 && port.find('\n') == std::string::npos; ++i) {
    pollfd wait{server.stdout_fd(), POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    char buffer[16];
    ssize_t n = ::read(server.stdout_fd(), buffer, sizeof buffer);
    if (n <= 0) break;
    port.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_NE(port.find('\n'), std::string::npos);
  port.pop_back();
  EXPECT_EQ(run("mediaDownload", {{"url", "http://127.0.0.1:" + port + "/clip.mp4"}, {"outputPath", at("dl/got.mp4")}}),
            "已下载媒体：" + at("dl/got.mp4"));
  EXPECT_EQ(util::read_file(at("dl/got.mp4")), util::read_file(at("clip.mp4")));
  // A failed download says why with its code: yt-dlp's ERROR line first.
  const std::string missing = run(
      "mediaDownload", {{"url", "http://127.0.0.1:" + port + "/none.mp4"}, {"outputPath", at("dl/x.mp4")}});
  EXPECT_TRUE(missing.starts_with("failed: yt-dlp 下载失败，退出码 1：ERROR: ")) << missing;
  EXPECT_NE(missing.find("404"), std::string::npos) << missing;
  EXPECT_EQ(run("mediaProbe", {{"path", " "}}), "failed: 媒体路径不能为空");
}

TEST_F(MediaNodes, RecordsTheDisplay) {
  halcyra::testing::Xvfb display;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("mediaRecordScreen", {{"outputPath", at("rec/screen.mp4")}, {"seconds", 0.2}}),
            "已保存录屏：" + at("rec/screen.mp4"));
  // The 0.2 s asked for is raised to one second. The grabber stamps its frames with the wall
  // clock and stops at the first frame a second after the start, so the recording lasts at
  // least that second; how many frames the file keeps of it depends on the machine's load (on a
  // loaded one, two frames), so the file's own length shows nothing certain.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950));
  Json probe = out("mediaProbe", {{"path", at("rec/screen.mp4")}});
  ASSERT_TRUE(probe.is_object()) << probe;
  EXPECT_EQ(probe["streams"][0]["width"], 1920);
  EXPECT_GT(std::stod(probe["format"]["duration"].get<std::string>()), 0.0);
}

std::string docx(const std::string& body, const std::string& rels) {
  platform::ZipWriter writer;
  writer.add_file("[Content_Types].xml", "<Types/>");
  writer.add_file("word/document.xml",
                  "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                  "wordprocessingml/2006/main\"><w:body>" + body + "</w:body></w:document>");
  if (!rels.empty()) writer.add_file("word/_rels/document.xml.rels", rels);
  return writer.finish();
}

std::string entry(const std::string& path, const std::string& name) {
  auto reader = platform::ZipReader::from_file(path);
  std::string bytes;
  EXPECT_TRUE(reader.read(name, bytes)) << name;
  return bytes;
}

TEST_F(MediaNodes, WordTablesReplaceAndHyperlinks) {
  const std::string body =
      "<w:p><w:r><w:t>价格 &amp;lt; 179</w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t xml:space=\"preserve\">a </w:t></w:r><w:r><w:t>b</w:t>"
      "</w:r><w:r><w:tab/></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>&quot;q&quot; &amp; &#39;</w:t>"
      "</w:r></w:p></w:tc></w:tr><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>"
      "<w:tbl></w:tbl>";
  util::write_file(at("doc.docx"), docx(body, ""));
  EXPECT_EQ(out("wordReadTables", {{"path", at("doc.docx")}}),
            Json::parse(R"([[["a b\t","\"q\" & '"],[""]],[]])"));

  EXPECT_EQ(run("wordReplace", {{"path", at("doc.docx")}, {"search", "不在"}, {"replace", "x"}}),
            "已在 " + at("doc.docx") + " 替换 0 处");
  EXPECT_EQ(run("wordReplace", {{"path", at("doc.docx")}, {"search", "179"}, {"replace", "<537>"}}),
            "已在 " + at("doc.docx") + " 替换 1 处");
  EXPECT_NE(entry(at("doc.docx"), "word/document.xml").find("价格 &amp;lt; &lt;537&gt;"), std::string::npos);
  EXPECT_FALSE(fs::exists(at("doc.docx.tmp")));
  // A link planted under the old temporary name is neither followed nor kept in the way.
  util::write_file(at("victim.txt"), "keep me");
  fs::create_symlink(at("victim.txt"), at("doc.docx.tmp"));
  EXPECT_EQ(run("wordReplace", {{"path", at("doc.docx")}, {"search", "537"}, {"replace", "538"}}),
            "已在 " + at("doc.docx") + " 替换 1 处");
  EXPECT_EQ(util::read_file(at("victim.txt")), "keep me");
  EXPECT_FALSE(fs::is_symlink(at("doc.docx")));
  EXPECT_NE(entry(at("doc.docx"), "word/document.xml").find("&lt;538&gt;"), std::string::npos);
  fs::remove(at("doc.docx.tmp"));
  EXPECT_EQ(run("wordReplace", {{"path", at("doc.docx")}, {"search", std::string(5001, 'a')}}),
            "failed: 查找或替换文本过长");

  EXPECT_EQ(run("wordAddHyperlink", {{"path", at("doc.docx")}, {"text", "A&B"}, {"url", "https://h/?a=1&b=\"2\""}}),
            "已在 " + at("doc.docx") + " 追加超链接");
  std::string rels = entry(at("doc.docx"), "word/_rels/document.xml.rels");
  EXPECT_NE(rels.find("<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                      "relationships/hyperlink\" Target=\"https://h/?a=1&amp;b=&quot;2&quot;\" "
                      "TargetMode=\"External\"/></Relationships>"),
            std::string::npos)
      << rels;
  EXPECT_NE(entry(at("doc.docx"), "word/document.xml")
                .find("<w:p><w:hyperlink r:id=\"rId1\"><w:r><w:rPr><w:color w:val=\"0563C1\"/><w:u "
                      "w:val=\"single\"/></w:rPr><w:t>A&amp;B</w:t></w:r></w:hyperlink></w:p></w:body>"),
            std::string::npos);
  util::write_file(at("rels.docx"),
                   docx("<w:p/>", "<Relationships><Relationship Id=\"rId7\"/><Relationship Id=\"rId3\"/></Relationships>"));
  run("wordAddHyperlink", {{"path", at("rels.docx")}, {"text", "t"}, {"url", "mailto:a@b"}});
  EXPECT_NE(entry(at("rels.docx"), "word/_rels/document.xml.rels").find("Id=\"rId8\""), std::string::npos);

  struct Case {
    const char* kind;
    Json config;
    std::string failure;
  };
  util::write_file(at("plain.txt"), "not a zip");
  util::write_file(at("nobody.docx"), [] {
    platform::ZipWriter writer;
    writer.add_file("a.txt", "x");
    return writer.finish();
  }());
  util::write_file(at("nobodytag.docx"), docx("", ""));
  {
    platform::ZipWriter writer;
    writer.add_file("word/document.xml",
                    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                    "wordprocessingml/2006/main\"/>");
    util::write_file(at("notag.docx"), writer.finish());
  }
  const Case cases[] = {
      {"wordAddHyperlink", {{"path", at("doc.docx")}, {"text", "t"}, {"url", "javascript:x"}},
       "链接地址必须以 http://、https:// 或 mailto: 开头"},
      {"wordReadTables", {{"path", at("none.docx")}}, "打开 Word 失败：No such file or directory (os error 2)"},
      {"wordReadTables", {{"path", at("nobody.docx")}}, "docx 里没有正文"},
      {"wordAddHyperlink", {{"path", at("notag.docx")}, {"text", "t"}, {"url", "http://x"}}, "Word 正文结构无效"},
      {"wordReadTables", {{"path", ""}}, "路径不能为空"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.kind, c.config), "failed: " + c.failure) << c.kind;
  EXPECT_EQ(run("wordReadTables", {{"path", at("plain.txt")}}).rfind("failed: Word 不是有效的 docx：", 0), 0u);
}

}  // namespace
}  // namespace halcyra::rpa
