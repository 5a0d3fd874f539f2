// The remote-desktop message set: one compact JSON object per frame, "type" first and then
// the variant's fields in their fixed order. Every field is written every time and required
// on reading; members that name no field are skipped, a member given twice is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace halcyra::remote_desktop {

// An unsigned machine word on the wire ("usize" in the decoding texts).
struct Usize {
  std::uint64_t value = 0;
  friend bool operator==(const Usize&, const Usize&) = default;
};

struct FileEntry {
  std::string name;
  std::string path;
  bool isDir = false;
  std::uint64_t size = 0;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct WhitePoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const WhitePoint&, const WhitePoint&) = default;
};

struct DisplayInfo {
  Usize index;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// A pointer or keyboard event as the front end hands it over; an "input" message carries
// the same six fields.
struct RemoteInputPayload {
  std::string action;
  double x = 0;
  double y = 0;
  std::string button;
  std::string key;
  std::string text;
  friend bool operator==(const RemoteInputPayload&, const RemoteInputPayload&) = default;
};

namespace msg {

#define HALCYRA_RD_MESSAGE(Name, Tag, ...)                               \
  struct Name {                                                         \
    static constexpr std::string_view kTag = Tag;                       \
    __VA_ARGS__                                                         \
    friend bool operator==(const Name&, const Name&) = default;         \
  }

HALCYRA_RD_MESSAGE(Hello, "hello", std::string id; std::string name; std::string password;
                   bool view_only = false;);
HALCYRA_RD_MESSAGE(AuthFail, "authFail", std::string reason;);
HALCYRA_RD_MESSAGE(Pending, "pending", );
HALCYRA_RD_MESSAGE(Rejected, "rejected", );
HALCYRA_RD_MESSAGE(Accepted, "accepted", bool view_only = false;);
HALCYRA_RD_MESSAGE(Frame, "frame", std::string jpeg_base64; std::uint32_t width = 0;
                   std::uint32_t height = 0;);
HALCYRA_RD_MESSAGE(Input, "input", std::string action; double x = 0; double y = 0;
                   std::string button; std::string key; std::string text;);
HALCYRA_RD_MESSAGE(Clipboard, "clipboard", std::string text;);
HALCYRA_RD_MESSAGE(Error, "error", std::string message;);
HALCYRA_RD_MESSAGE(ListDir, "listDir", std::string request_id; std::string path;);
HALCYRA_RD_MESSAGE(DirList, "dirList", std::string request_id; std::string path;
                   std::vector<FileEntry> entries; std::string error;);
HALCYRA_RD_MESSAGE(Download, "download", std::string request_id; std::string path;);
HALCYRA_RD_MESSAGE(UploadStart, "uploadStart", std::string request_id; std::string path;
                   std::uint64_t size = 0;);
HALCYRA_RD_MESSAGE(FileChunk, "fileChunk", std::string request_id; std::uint64_t offset = 0;
                   std::string data_base64; bool eof = false;);
HALCYRA_RD_MESSAGE(FileAck, "fileAck", std::string request_id; std::string error;);
HALCYRA_RD_MESSAGE(Displays, "displays", std::vector<DisplayInfo> items;);
HALCYRA_RD_MESSAGE(SelectDisplay, "selectDisplay", Usize index;);
HALCYRA_RD_MESSAGE(TermOpen, "termOpen", );
HALCYRA_RD_MESSAGE(TermData, "termData", std::string data_base64;);
HALCYRA_RD_MESSAGE(TermResize, "termResize", std::uint16_t cols = 0; std::uint16_t rows = 0;);
HALCYRA_RD_MESSAGE(TermClose, "termClose", );
HALCYRA_RD_MESSAGE(PfOpen, "pfOpen", std::string id; std::string host; std::uint16_t port = 0;);
HALCYRA_RD_MESSAGE(PfData, "pfData", std::string id; std::string data_base64;);
HALCYRA_RD_MESSAGE(PfClose, "pfClose", std::string id;);
HALCYRA_RD_MESSAGE(Audio, "audio", std::uint32_t rate = 0; std::string data_base64;);
HALCYRA_RD_MESSAGE(Voice, "voice", std::uint32_t rate = 0; std::string data_base64;);
HALCYRA_RD_MESSAGE(Camera, "camera", bool enabled = false;);
HALCYRA_RD_MESSAGE(White, "white", std::vector<WhitePoint> points; bool clear = false;);
HALCYRA_RD_MESSAGE(Privacy, "privacy", bool enabled = false;);
HALCYRA_RD_MESSAGE(Action, "action", std::string name;);
HALCYRA_RD_MESSAGE(Chat, "chat", std::string text;);
HALCYRA_RD_MESSAGE(ViewOnly, "viewOnly", bool enabled = false;);
HALCYRA_RD_MESSAGE(Quality, "quality", std::uint32_t max_width = 0;
                   std::uint64_t frame_interval_ms = 0;);
HALCYRA_RD_MESSAGE(FileOp, "fileOp", std::string request_id; std::string op; std::string path;
                   std::string name;);
HALCYRA_RD_MESSAGE(FileOpResult, "fileOpResult", std::string request_id; std::string error;);
HALCYRA_RD_MESSAGE(Bye, "bye", );

#undef HALCYRA_RD_MESSAGE

}  // namespace msg

// The 36 variants in declaration order.
using DesktopMessage =
    std::variant<msg::Hello, msg::AuthFail, msg::Pending, msg::Rejected, msg::Accepted,
                 msg::Frame, msg::Input, msg::Clipboard, msg::Error, msg::ListDir, msg::DirList,
                 msg::Download, msg::UploadStart, msg::FileChunk, msg::FileAck, msg::Displays,
                 msg::SelectDisplay, msg::TermOpen, msg::TermData, msg::TermResize,
                 msg::TermClose, msg::PfOpen, msg::PfData, msg::PfClose, msg::Audio, msg::Voice,
                 msg::Camera, msg::White, msg::Privacy, msg::Action, msg::Chat, msg::ViewOnly,
                 msg::Quality, msg::FileOp, msg::FileOpResult, msg::Bye>;

std::string_view message_tag(const DesktopMessage& message);

// Compact JSON, "type" first. A non-finite f64 is written as null.
std::string encode_message(const DesktopMessage& message);

// Reads one message from a frame body: one JSON value, then only blanks. Throws
// json::ParseError or json::DecodeError with the reader's text.
DesktopMessage parse_message(std::string_view body);

}  // namespace halcyra::remote_desktop

namespace halcyra::json {
template <>
struct Decoder<remote_desktop::Usize> {
  static remote_desktop::Usize decode(const Json& value);
};
template <>
struct Encoder<remote_desktop::Usize> {
  static Json encode(const remote_desktop::Usize& value) { return Json(value.value); }
};
}  // namespace halcyra::json

HALCYRA_RECORD(halcyra::remote_desktop::FileEntry, "FileEntry", field("name", &T::name),
               field("path", &T::path), field("isDir", &T::isDir), field("size", &T::size));
HALCYRA_RECORD(halcyra::remote_desktop::WhitePoint, "WhitePoint", field("x", &T::x),
               field("y", &T::y));
HALCYRA_RECORD(halcyra::remote_desktop::DisplayInfo, "DisplayInfo", field("index", &T::index),
               field("name", &T::name), field("width", &T::width), field("height", &T::height),
               field("primary", &T::primary));
HALCYRA_RECORD(halcyra::remote_desktop::RemoteInputPayload, "RemoteInputPayload",
               field("action", &T::action), field("x", &T::x), field("y", &T::y),
               field("button", &T::button), field("key", &T::key), field("text", &T::text));

#define HALCYRA_RD_RECORD(Name, ...) \
  HALCYRA_RECORD(halcyra::remote_desktop::msg::Name, "variant DesktopMessage::" #Name, __VA_ARGS__)
// A variant without fields is "type" alone; other members are skipped on reading.
#define HALCYRA_RD_EMPTY(Name)                                                            \
  template <>                                                                            \
  struct halcyra::json::Decoder<halcyra::remote_desktop::msg::Name> {                    \
    static halcyra::remote_desktop::msg::Name decode(const Json&) { return {}; }         \
  };                                                                                     \
  template <>                                                                            \
  struct halcyra::json::Encoder<halcyra::remote_desktop::msg::Name> {                    \
    static Json encode(const halcyra::remote_desktop::msg::Name&) { return Json::object(); } \
  }

HALCYRA_RD_RECORD(Hello, field("id", &T::id), field("name", &T::name),
                  field("password", &T::password), field("view_only", &T::view_only));
HALCYRA_RD_RECORD(AuthFail, field("reason", &T::reason));
HALCYRA_RD_EMPTY(Pending);
HALCYRA_RD_EMPTY(Rejected);
HALCYRA_RD_RECORD(Accepted, field("view_only", &T::view_only));
HALCYRA_RD_RECORD(Frame, field("jpeg_base64", &T::jpeg_base64), field("width", &T::width),
                  field("height", &T::height));
HALCYRA_RD_RECORD(Input, field("action", &T::action), field("x", &T::x), field("y", &T::y),
                  field("button", &T::button), field("key", &T::key), field("text", &T::text));
HALCYRA_RD_RECORD(Clipboard, field("text", &T::text));
HALCYRA_RD_RECORD(Error, field("message", &T::message));
HALCYRA_RD_RECORD(ListDir, field("request_id", &T::request_id), field("path", &T::path));
HALCYRA_RD_RECORD(DirList, field("request_id", &T::request_id), field("path", &T::path),
                  field("entries", &T::entries), field("error", &T::error));
HALCYRA_RD_RECORD(Download, field("request_id", &T::request_id), field("path", &T::path));
HALCYRA_RD_RECORD(UploadStart, field("request_id", &T::request_id), field("path", &T::path),
                  field("size", &T::size));
HALCYRA_RD_RECORD(FileChunk, field("request_id", &T::request_id), field("offset", &T::offset),
                  field("data_base64", &T::data_base64), field("eof", &T::eof));
HALCYRA_RD_RECORD(FileAck, field("request_id", &T::request_id), field("error", &T::error));
HALCYRA_RD_RECORD(Displays, field("items", &T::items));
HALCYRA_RD_RECORD(SelectDisplay, field("index", &T::index));
HALCYRA_RD_EMPTY(TermOpen);
HALCYRA_RD_RECORD(TermData, field("data_base64", &T::data_base64));
HALCYRA_RD_RECORD(TermResize, field("cols", &T::cols), field("rows", &T::rows));
HALCYRA_RD_EMPTY(TermClose);
HALCYRA_RD_RECORD(PfOpen, field("id", &T::id), field("host", &T::host), field("port", &T::port));
HALCYRA_RD_RECORD(PfData, field("id", &T::id), field("data_base64", &T::data_base64));
HALCYRA_RD_RECORD(PfClose, field("id", &T::id));
HALCYRA_RD_RECORD(Audio, field("rate", &T::rate), field("data_base64", &T::data_base64));
HALCYRA_RD_RECORD(Voice, field("rate", &T::rate), field("data_base64", &T::data_base64));
HALCYRA_RD_RECORD(Camera, field("enabled", &T::enabled));
HALCYRA_RD_RECORD(White, field("points", &T::points), field("clear", &T::clear));
HALCYRA_RD_RECORD(Privacy, field("enabled", &T::enabled));
HALCYRA_RD_RECORD(Action, field("name", &T::name));
HALCYRA_RD_RECORD(Chat, field("text", &T::text));
HALCYRA_RD_RECORD(ViewOnly, field("enabled", &T::enabled));
HALCYRA_RD_RECORD(Quality, field("max_width", &T::max_width),
                  field("frame_interval_ms", &T::frame_interval_ms));
HALCYRA_RD_RECORD(FileOp, field("request_id", &T::request_id), field("op", &T::op),
                  field("path", &T::path), field("name", &T::name));
HALCYRA_RD_RECORD(FileOpResult, field("request_id", &T::request_id), field("error", &T::error));
HALCYRA_RD_EMPTY(Bye);

#undef HALCYRA_RD_RECORD
#undef HALCYRA_RD_EMPTY
