// The audio side: Ogg/Opus pages (read back by ffprobe), ADTS headers, the playback command
// line, and the audio reader over a socket pair playing the device.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "features/scrcpy_stream/audio.hpp"
#include "features/scrcpy_stream/ffmpeg.hpp"
#include "features/scrcpy_stream/ogg.hpp"
#include "tests/features/scrcpy_stream/support/media.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::scrcpy_stream {
namespace {

using testing::FreshApp;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The pages of an Ogg stream: header type, granule, sequence, lacing values; CRC checked.
struct Page {
  int type;
  std::uint64_t granule;
  std::uint32_t sequence;
  std::vector<int> lacing;
  std::string body;
};
std::vector<Page> read_pages(std::string_view stream) {
  std::vector<Page> pages;
  while (!stream.empty()) {
    EXPECT_EQ(stream.substr(0, 4), "OggS");
    auto u = [&](int at, int n) {
      std::uint64_t v = 0;
      for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(stream[at + i]);
      return v;
    };
    Page p{static_cast<unsigned char>(stream[5]), u(6, 8), static_cast<std::uint32_t>(u(18, 4)), {}, {}};
    const int count = static_cast<unsigned char>(stream[26]);
    std::size_t body = 0;
    for (int i = 0; i < count; ++i) {
      p.lacing.push_back(static_cast<unsigned char>(stream[27 + i]));
      body += p.lacing.back();
    }
    const std::size_t size = 27 + count + body;
    std::string zeroed(stream.substr(0, size));
    for (int i = 22; i < 26; ++i) zeroed[i] = 0;
    EXPECT_EQ(ogg_crc(zeroed), u(22, 4));
    p.body = std::string(stream.substr(27 + count, body));
    pages.push_back(p);
    stream.remove_prefix(size);
  }
  return pages;
}

TEST(OggOpus, PagesAndLacing) {
  OggOpusWriter w;
  std::string head = "OpusHead" + std::string("\x01\x02\x00\x00\x80\xbb\x00\x00\x00\x00\x00", 11);
  auto first = read_pages(ogg_opus_packet_to_pages(w, true, head));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].type, 2);
  EXPECT_EQ(first[0].body, head);
  EXPECT_EQ(first[1].sequence, 1u);
  EXPECT_EQ(first[1].body.substr(0, 8), "OpusTags");
  EXPECT_TRUE(ogg_opus_packet_to_pages(w, true, "xx").empty());
  auto audio = read_pages(ogg_opus_packet_to_pages(w, false, std::string(255, 'a')));
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].sequence, 2u);
  EXPECT_EQ(audio[0].granule, 960u);
  EXPECT_EQ(audio[0].lacing, (std::vector<int>{255, 0}));
  EXPECT_EQ(read_pages(ogg_opus_packet_to_pages(w, false, std::string(256, 'a')))[0].lacing,
            (std::vector<int>{255, 1}));
  EXPECT_EQ(read_pages(ogg_opus_packet_to_pages(w, false, std::string(254, 'a')))[0].lacing,
            (std::vector<int>{254}));

  OggOpusWriter fresh;
  auto three = read_pages(ogg_opus_packet_to_pages(fresh, false, "\xfc\xff\xfe"));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].body.size(), 19u);
  EXPECT_EQ(three[2].granule, 960u);
  EXPECT_EQ(three[2].sequence, 2u);
}

TEST(OggOpus, FfprobeReadsTheStreamAsOpus) {
  testing::TempDir dir;
  const auto source = dir.path() / "src.ogg";
  testing::make_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.5",
                       "-ac", "2", "-c:a", "libopus", "-frame_duration", "20", source.string()});
  // The device's packets: the Opus packets of that file, taken back out of its pages.
  std::vector<std::string> packets;
  std::string pending;
  for (const auto& page : read_pages(util::read_file(source))) {
    std::size_t at = 0;
    for (int l : page.lacing) {
      pending += page.body.substr(at, static_cast<std::size_t>(l));
      at += static_cast<std::size_t>(l);
      if (l < 255) {
        packets.push_back(pending);
        pending.clear();
      }
    }
  }
  ASSERT_GT(packets.size(), 10u);
  OggOpusWriter w;
  std::string stream = ogg_opus_packet_to_pages(w, true, packets[0]);
  for (std::size_t i = 2; i < packets.size(); ++i) stream += ogg_opus_packet_to_pages(w, false, packets[i]);
  const auto out = dir.path() / "out.ogg";
  util::write_file(out, stream);
  auto streams = testing::probe_streams(out);
  EXPECT_EQ(streams.substr(0, 11), "opus,audio,") << streams;
  EXPECT_EQ(testing::probe_packets(streams), static_cast<int>(packets.size() - 2));
}

TEST(Adts, HeadersForPacketSizes) {
  struct Case {
    std::size_t size;
    const char* header;
  } cases[] = {{0, "ff f1 4c 80 00 ff fc"},
               {100, "ff f1 4c 80 0d 7f fc"},
               {2041, "ff f1 4c 81 00 1f fc"},
               {8184, "ff f1 4c 83 ff ff fc"}};
  for (const auto& c : cases)
    EXPECT_EQ(hex(adts_wrap_aac(std::string(c.size, 'x')).substr(0, 7)), c.header) << c.size;
}

TEST(AudioPlayback, ArgumentsForEachCodecAndBuffer) {
  const SoundOutput pulse{"pulse", "default"};
  auto joined = [](const std::optional<std::vector<std::string>>& args) {
    std::string out;
    for (const auto& a : *args) out += (out.empty() ? "" : " ") + a;
    return out;
  };
  EXPECT_EQ(joined(audio_playback_args("opus", 0, 10, pulse)),
            "-hide_banner -loglevel error -fflags nobuffer -max_delay 10000 -f ogg -i pipe:0 -f pulse default");
  EXPECT_EQ(joined(audio_playback_args(std::string("\0raw", 4), 50, 0, SoundOutput{"alsa", "default"})),
            "-hide_banner -loglevel error -fflags nobuffer -f s16le -ar 48000 -ac 2 -i pipe:0 "
            "-af adelay=50|50 -f alsa default");
  EXPECT_EQ(joined(audio_playback_args(std::string("\0aac", 4), 0, 0, pulse)),
            "-hide_banner -loglevel error -fflags nobuffer -f aac -i pipe:0 -f pulse default");
  EXPECT_EQ(joined(audio_playback_args("flac", 0, 20, pulse)),
            "-hide_banner -loglevel error -fflags nobuffer -max_delay 20000 -f flac -i pipe:0 -f pulse default");
  EXPECT_FALSE(audio_playback_args("mp3x", 0, 0, pulse));
}

std::string packet(std::uint64_t header, const std::string& payload) {
  std::string out;
  for (int i = 7; i >= 0; --i) out += static_cast<char>((header >> (i * 8)) & 0xFF);
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int i = 3; i >= 0; --i) out += static_cast<char>((length >> (i * 8)) & 0xFF);
  return out + payload;
}

// Runs the audio reader on what the device sends; answers the server-error message, or "".
std::string run_reader(FreshApp& app, const std::string& sent, bool playback, bool fatal = false) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::thread reader([&] {
    run_audio_stream(app.app(), AudioStreamInput{"s1", pair[0], 0, 10, playback, fatal});
  });
  std::size_t done = 0;
  while (done < sent.size()) {
    auto n = ::send(pair[1], sent.data() + done, sent.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(pair[1], SHUT_WR);
  reader.join();
  ::close(pair[0]);
  ::close(pair[1]);
  for (const auto& e : app.events().events())
    if (e.name == "scrcpy:server-error") return e.payload;
  return "";
}

TEST(AudioReader, EndsAndFailures) {
  struct Case {
    std::string sent;
    bool fatal;
    std::string message;
  } cases[] = {
      {std::string("\0\0\0\0", 4), false, "音频播放失败，画面继续: 设备关闭了音频。"},
      {std::string("\0\0\0\x01", 4), true, "音频失败，会话停止: 设备关闭了音频。"},
      {"op", false, "音频播放失败，画面继续: 读取音频编码失败: 音频连接已关闭"},
      {"flac" + packet(0, "").substr(0, 8) + std::string("\x00\x10\x00\x01", 4), false,
       "音频播放失败，画面继续: 音频包过大: 1048577"},
      {"flac" + packet(0, "abc").substr(0, 14), false,
       "音频播放失败，画面继续: 读取音频数据失败: 音频连接已关闭"},
  };
  for (const auto& c : cases) {
    FreshApp app;
    auto payload = run_reader(app, c.sent, false, c.fatal);
    EXPECT_EQ(payload, R"({"scid":"s1","message":")" + c.message + R"(","fatal":)" +
                           (c.fatal ? "true" : "false") + "}");
  }
  // Session headers are skipped, a zero-length AAC packet is a lone header, the end between
  // packets is no failure.
  FreshApp app;
  EXPECT_EQ(run_reader(app, std::string("\0aac", 4) + packet(1ull << 63, "").substr(0, 12) +
                                packet(1ull << 62, "cfg") + packet(0, "") +
                                packet(0, std::string(1048576, 'a')).substr(0, 12),
                       false),
            R"({"scid":"s1","message":"音频播放失败，画面继续: 读取音频数据失败: 音频连接已关闭","fatal":false})");
}

// An unknown codec is named by its letters, without the NUL padding of its four bytes.
TEST(AudioReader, AnUnknownCodecIsNamedWithoutItsPadding) {
  if (!find_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  const std::pair<std::string, std::string> cases[] = {
      {std::string("raw\0", 4), "raw"},
      {std::string("\0mp3", 4), "mp3"},
      {std::string("\0a\0b", 4), "a"},
      {"mp3x", "mp3x"},
      {std::string("\0\xff\0\0", 4), "\uFFFD"},
  };
  for (const auto& [sent, name] : cases) {
    FreshApp app;
    EXPECT_EQ(run_reader(app, sent, true),
              R"({"scid":"s1","message":"音频播放失败，画面继续: 暂不播放该音频编码: )" + name +
                  R"(","fatal":false})");
  }
}

TEST(AudioReader, NoSoundDeviceLeavesThePictureGoing) {
  if (default_sound_output().format != "alsa" || std::filesystem::exists("/dev/snd"))
    GTEST_SKIP() << "this machine has a sound output";
  FreshApp app;
  std::string sent = std::string("\0raw", 4);
  for (int i = 0; i < 5; ++i) sent += packet(0, std::string(3840, '\0'));
  auto payload = run_reader(app, sent, true);
  EXPECT_TRUE(payload.starts_with(R"({"scid":"s1","message":"音频播放失败，画面继续: )")) << payload;
  EXPECT_TRUE(payload.ends_with(R"(","fatal":false})")) << payload;
}

}  // namespace
}  // namespace halcyra::scrcpy_stream
