// A mirroring session: start (device, options, tunnel, server, connections, threads,
// registration), the session registry, and stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "features/adb/adb.hpp"
#include "app/app.hpp"
#include "app/poison_mutex.hpp"
#include "json/record.hpp"
#include "platform/process/child_process.hpp"
#include "features/scrcpy/options.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::scrcpy {

inline constexpr const char* kDeviceJarPath = "/data/local/tmp/scrcpy-server.jar";
inline constexpr const char* kSessionLockText = "会话锁失败";

struct ScrcpyStartReply {
  bool success = false;
  std::optional<std::string> scid;
  std::optional<std::string> serial;
  std::optional<std::string> deviceName;
  std::optional<std::uint16_t> port;
  std::optional<bool> audio;
  std::optional<std::uint32_t> sdk;
  std::optional<std::string> error;
};

// The last 16,384 bytes the server wrote on its two output pipes, and whether the missing
// input permission was reported already.
struct ServerOutputTail {
  std::mutex mutex;
  std::string text;
  std::atomic<bool> permission_warned{false};
};
void append_server_output(ServerOutputTail& tail, std::string_view bytes);
std::string output_tail_snapshot(ServerOutputTail& tail);

struct ScrcpySession {
  std::unique_ptr<platform::ChildProcess> server;
  std::unique_ptr<platform::ChildProcess> keep_awake;
  std::string serial;
  std::string socket_name;
  std::vector<util::UniqueFd> leftover_connections;
  std::string push_target;
  adb::AdbServer adb_server;
  std::shared_ptr<ServerOutputTail> tail;
  util::UniqueFd listener;
  bool tunnel_forward = false;
  std::uint16_t forward_port = 0;
  bool kill_adb_on_close = false;
};

class SessionRegistry {
 public:
  static SessionRegistry& of(app::App& app) { return app.state_or_make<SessionRegistry>(); }
  app::PoisonMutex<std::map<std::string, std::unique_ptr<ScrcpySession>>> sessions;
};

// Where a session's video and audio connections go, when set (tests set them). Either way the
// reader runs as a thread of the session under StreamThreads, which owns the socket: it is
// shut down at the session's stop and closed once the reader has returned, never by the
// reader. Unset, the connections go to the stream readers of scrcpy_stream.
struct StreamReaders {
  static StreamReaders& of(app::App& app) { return app.state_or_make<StreamReaders>(); }
  struct VideoArgs {
    std::string scid;
    int fd;
    std::uint32_t video_buffer;
    bool playback;
    bool h264_mode;
  };
  struct AudioArgs {
    std::string scid;
    int fd;
    std::uint32_t audio_buffer;
    std::uint32_t audio_output_buffer;
    bool playback;
    bool require_audio;
  };
  std::function<void(app::App&, VideoArgs)> video;
  std::function<void(app::App&, AudioArgs)> audio;
};

// The jar pushed to the device: the resources beside the program, then the source tree's.
// Throws util::Error "缺少 scrcpy-server.jar。".
std::filesystem::path find_scrcpy_server_jar();

// The session id text: 8 lower-case hexadecimal digits of a 31-bit random number, never 0.
std::string draw_scid();
std::string scid_text(std::uint32_t drawn);

// Binds 127.0.0.1 for the listenPort option (blank, a port, or a range). Throws util::Error.
int bind_listen_port(const std::optional<std::string>& listen_port);
std::uint16_t forward_local_port(const ScrcpyStartOptions& options);
std::string push_target_or_default(const ScrcpyStartOptions& options);
bool is_h264_mode(const ScrcpyStartOptions& options);

// The device name from the 64-byte field that starts the first connection. Throws util::Error.
std::string read_device_name(int fd);
// Trims the NUL-ended 64-byte field into the name.
std::string decode_device_name(std::string_view field);

// The whole start on the calling (blocking) thread. Throws util::Error with the user's text.
ScrcpyStartReply start_mirroring_session(app::App& app, const std::optional<std::string>& serial,
                                         ScrcpyStartOptions options);

// Throws util::Error with the user's text when the scid is blank or unknown.
void stop_session(app::App& app, const std::string& scid);

// Reads device messages from the control connection and emits their events until the
// connection ends or a message is malformed; fd stays open, its owner closes it.
void read_device_messages(app::App& app, const std::string& scid, int fd);

}  // namespace halcyra::scrcpy

HALCYRA_RECORD(halcyra::scrcpy::ScrcpyStartReply, "ScrcpyStartReply",
               field("success", &T::success), field("scid", &T::scid, kSkipNone),
               field("serial", &T::serial, kSkipNone),
               field("deviceName", &T::deviceName, kSkipNone), field("port", &T::port, kSkipNone),
               field("audio", &T::audio, kSkipNone), field("sdk", &T::sdk, kSkipNone),
               field("error", &T::error, kSkipNone));
