#include "features/scrcpy/server_args.hpp"

#include <algorithm>
#include <initializer_list>

#include "features/adb/adb.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::scrcpy {

namespace {

bool one_of(const std::string& v, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return v == w; });
}

bool is_signed_i32(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.front() == '+') return false;
  return util::parse_decimal_uint64(t, negative ? 2147483648ULL : 2147483647ULL).has_value();
}

bool is_crop(const std::string& text) {
  auto parts = util::split(text, ':');
  if (parts.size() != 4) return false;
  return std::all_of(parts.begin(), parts.end(),
                     [](std::string_view p) { return is_signed_i32(p); });
}

bool is_decimal_number(std::string_view t) {
  auto lower = util::to_ascii_lower(t);
  std::string_view body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == "inf" || body == "infinity" || body == "nan") return true;
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == body.size();
}

constexpr const char* kCodecOptionsFormat = "音频编码参数必须是 key[:type]=value，多项用逗号分隔。";
constexpr const char* kCodecOptionsType = "音频编码参数的类型只能是 int、long、float、string。";

std::optional<std::string> check_codec_options(const std::string& text) {
  for (auto raw : util::split(text, ',')) {
    auto part = util::trim_unicode(raw);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) return kCodecOptionsFormat;
    auto key_part = part.substr(0, eq);
    if (util::trim_unicode(part.substr(eq + 1)).empty()) return kCodecOptionsFormat;
    auto colon = key_part.find(':');
    if (colon != std::string_view::npos) {
      auto type = std::string(util::trim_unicode(key_part.substr(colon + 1)));
      if (util::trim_unicode(key_part.substr(0, colon)).empty() ||
          !one_of(type, {"int", "long", "float", "string"}))
        return kCodecOptionsType;
    } else if (util::trim_unicode(key_part).empty()) {
      return kCodecOptionsType;
    }
  }
  return std::nullopt;
}

bool is_port_or_range(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return parse_port(text).has_value();
  auto first = parse_port(std::string_view(text).substr(0, colon));
  auto second = parse_port(std::string_view(text).substr(colon + 1));
  return first && second && *second >= *first;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto n = util::parse_decimal_uint64(text, 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::string> trimmed_option_text(const std::optional<std::string>& option) {
  if (!option) return std::nullopt;
  auto t = util::trim_unicode(*option);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void complete_start_options(ScrcpyStartOptions& o) {
  if (!o.maxFps) o.maxFps = 120;
  if (trimmed_option_text(o.videoMode) != std::optional<std::string>("jpeg")) o.videoCodec = "h264";
}

std::optional<std::string> check_start_options(const ScrcpyStartOptions& o,
                                               std::uint32_t api_level) {
  auto t = [](const std::optional<std::string>& v) { return trimmed_option_text(v); };
  if (auto v = t(o.videoMode); v && !one_of(*v, {"h264", "jpeg"}))
    return "画面模式只能是 h264 或 jpeg。";
  if (o.maxFps && (*o.maxFps < 1 || *o.maxFps > 120)) return "最大帧率必须在 1 到 120 之间。";
  if (auto v = t(o.select); v && !one_of(*v, {"usb", "tcpip"})) return "设备选择只能是 usb 或 tcpip。";
  if (auto v = t(o.videoCodec); v && !one_of(*v, {"h264", "h265", "av1", "vp8", "vp9"}))
    return "不支持的视频编码: " + *v;
  if (auto v = t(o.audioCodec); v && !one_of(*v, {"opus", "aac", "flac", "raw"}))
    return "不支持的音频编码: " + *v;
  if (auto v = t(o.crop); v && !is_crop(*v)) return "裁剪格式必须是宽:高:x:y。";
  if (auto v = t(o.captureOrientation);
      v && v->find_first_not_of("0123456789@filp-") != std::string::npos)
    return "采集方向不合法: " + *v;
  if (auto v = t(o.displayImePolicy); v && !one_of(*v, {"local", "fallback", "hide"}))
    return "输入法策略只能是 local、fallback、hide。";
  if (auto v = t(o.recordOrientation); v && !one_of(*v, {"0", "90", "180", "270"}))
    return "录制方向只能是 0、90、180、270。";
  if (auto v = t(o.cameraFacing); v && !one_of(*v, {"front", "back", "external"}))
    return "摄像头朝向只能是 front、back、external。";
  bool new_display =
      t(o.newDisplay) || o.flexDisplay.value_or(false) || o.openDisplay.value_or(false);
  if (new_display) {
    if (o.displayId) return "虚拟显示器和 display_id 不能同时设置。";
    if (api_level < 29) return "Android 10 以下不能新建虚拟显示器。";
  }
  bool camera = t(o.videoSource) == std::optional<std::string>("camera") || t(o.cameraId) ||
                t(o.cameraFacing);
  if (camera && api_level < 31) return "Android 12 以下不能镜像摄像头。";
  if (t(o.cameraAr) && t(o.cameraSize)) return "摄像头宽高比和摄像头尺寸不能同时设置。";
  if (auto v = t(o.cameraAr); v && *v != "sensor") {
    auto parts = util::split(*v, ':');
    if (!std::all_of(parts.begin(), parts.end(),
                     [](std::string_view p) { return is_decimal_number(p); }))
      return "摄像头宽高比只能是 sensor、宽:高或小数。";
  }
  if (o.minSizeAlignment &&
      !one_of(std::to_string(*o.minSizeAlignment), {"1", "2", "4", "8", "16"}))
    return "最小尺寸对齐只能是 1、2、4、8、16。";
  if (auto v = t(o.angle); v && !is_decimal_number(*v)) return "采集角度必须是数字。";
  if (auto v = t(o.logLevel); v && !one_of(*v, {"verbose", "debug", "info", "warn", "error"}))
    return "日志级别只能是 verbose、debug、info、warn、error。";
  if (auto v = t(o.audioCodecOptions)) {
    if (auto message = check_codec_options(*v)) return message;
  }
  if (auto v = t(o.listenPort); v && !is_port_or_range(*v))
    return "监听端口必须是单个端口或起始:结束。";
  return std::nullopt;
}

StreamChoice choose_streams(const ScrcpyStartOptions& o, std::uint32_t api_level) {
  StreamChoice s;
  s.video = o.video.value_or(true);
  s.control = o.control.value_or(true);
  s.audio = api_level >= 30 && o.audio.value_or(true);
  if (!s.video && !s.audio && !s.control) throw util::Error(kNoStreamText);
  return s;
}

std::vector<std::string> build_server_arguments(const ScrcpyStartOptions& o,
                                                const std::string& scid, bool tunnel_forward,
                                                const StreamChoice& streams) {
  std::vector<std::string> items;
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  auto add = [&](const char* key, const std::string& value) {
    items.push_back(std::string(key) + "=" + value);
  };
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (auto t = trimmed_option_text(v)) add(key, *t);
  };
  auto nonzero = [&](const char* key, const std::optional<std::uint32_t>& v) {
    if (v && *v != 0) add(key, std::to_string(*v));
  };
  auto flag = [&](const char* key, const std::optional<bool>& v) {
    if (v) add(key, b(*v));
  };
  add("scid", scid);
  add("log_level", trimmed_option_text(o.logLevel).value_or("info"));
  add("cleanup", b(o.cleanup.value_or(true)));
  add("tunnel_forward", b(tunnel_forward));
  add("video", b(streams.video));
  add("audio", b(streams.audio));
  add("control", b(streams.control));
  add("clipboard_autosync", b(o.clipboardAutosync.value_or(true)));
  if (tunnel_forward) items.push_back("send_dummy_byte=true");
  text("video_codec", o.videoCodec);
  text("audio_codec", o.audioCodec);
  text("video_encoder", o.videoEncoder);
  text("audio_encoder", o.audioEncoder);
  text("video_codec_options", o.videoCodecOptions);
  text("audio_codec_options", o.audioCodecOptions);
  text("audio_source", o.audioSource);
  text("video_source", o.videoSource);
  text("crop", o.crop);
  text("capture_orientation", o.captureOrientation);
  if (o.openDisplay.value_or(false) && !trimmed_option_text(o.newDisplay)) add("new_display", "");
  text("new_display", o.newDisplay);
  text("camera_id", o.cameraId);
  text("camera_size", o.cameraSize);
  text("camera_facing", o.cameraFacing);
  text("camera_zoom", o.cameraZoom);
  text("camera_ar", o.cameraAr);
  text("angle", o.angle);
  text("display_ime_policy", o.displayImePolicy);
  nonzero("max_size", o.maxSize);
  add("video_bit_rate",
      std::to_string(o.videoBitRate && *o.videoBitRate ? *o.videoBitRate : 8000000));
  nonzero("audio_bit_rate", o.audioBitRate);
  nonzero("max_fps", o.maxFps);
  if (o.displayId) add("display_id", std::to_string(*o.displayId));
  if (o.screenOffTimeout) add("screen_off_timeout", std::to_string(*o.screenOffTimeout));
  nonzero("camera_fps", o.cameraFps);
  if (o.minSizeAlignment) add("min_size_alignment", std::to_string(*o.minSizeAlignment));
  flag("audio_dup", o.audioDup);
  flag("stay_awake", o.stayAwake);
  flag("power_off_on_close", o.powerOffOnClose);
  flag("power_on", o.powerOn);
  flag("keep_active", o.keepActive);
  flag("show_touches", o.showTouches);
  flag("downsize_on_error", o.downsizeOnError);
  flag("flex_display", o.flexDisplay);
  flag("vd_destroy_content", o.vdDestroyContent);
  flag("vd_system_decorations", o.vdSystemDecorations);
  flag("camera_high_speed", o.cameraHighSpeed);
  flag("camera_torch", o.cameraTorch);
  flag("ignore_video_encoder_constraints", o.ignoreVideoEncoderConstraints);
  return items;
}

std::string quote_for_device_shell(const std::string& item) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-.,:=/@+%").find(c) != std::string_view::npos;
  };
  if (!item.empty() && std::all_of(item.begin(), item.end(), plain)) return item;
  std::string out = "'";
  for (char c : item) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace halcyra::scrcpy
