// The records of LAN transfer: the settings, the LocalSend protocol bodies (version 2, with
// the version 1 paths served the same way), the device list, the transfer history and the
// views the front end receives.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::lan_transfer {

struct LocalTransferSettings {
  std::string alias = "Ferrowind";
  std::uint16_t port = 53317;
  bool https = false;
  std::string multicast_group = "224.0.0.167";
  std::string destination_directory;
  bool quick_save = true;
  bool quick_save_from_favorites = false;
  std::optional<std::string> receive_pin;
  bool save_history = true;
  std::string fingerprint;
};

// A device as it describes itself when it registers or asks to send.
struct RegisterDto {
  std::string alias;
  std::optional<std::string> version;
  std::optional<std::string> device_model;
  std::optional<std::string> device_type;
  std::string fingerprint;
  std::optional<std::uint16_t> port;
  std::optional<std::string> protocol;
  std::optional<bool> download;
};

// A device's answer to "/info"; every field but alias may be missing when read from a peer.
struct InfoDto {
  std::string alias;
  std::optional<std::string> version;
  std::optional<std::string> device_model;
  std::optional<std::string> device_type;
  std::optional<std::string> fingerprint;
  std::optional<bool> download;
};

// One multicast announcement datagram.
struct MulticastDto {
  std::string alias;
  std::optional<std::string> version;
  std::optional<std::string> device_model;
  std::optional<std::string> device_type;
  std::string fingerprint;
  std::optional<std::uint16_t> port;
  std::optional<std::string> protocol;
  std::optional<bool> download;
  std::optional<bool> announcement;  // the version 1 name of the flag
  std::optional<bool> announce;
};

struct FileMetadata {
  std::optional<std::string> modified;
  std::optional<std::string> accessed;
};

struct FileDto {
  std::string id;
  std::string file_name;
  std::uint64_t size = 0;
  std::string file_type;
  std::optional<std::string> hash;
  std::optional<std::string> preview;
  std::optional<FileMetadata> metadata;
};

struct PrepareUploadRequestDto {
  RegisterDto info;
  std::map<std::string, FileDto> files;
};

struct PrepareUploadResponseDto {
  std::string session_id;
  std::map<std::string, std::string> files;
};

struct PinRequest {
  std::optional<std::string> pin;
};

struct NearbyDevice {
  std::string id;
  std::string alias;
  std::string ip;
  std::uint16_t port = 0;
  std::string platform;
  std::string status = "online";
  std::string last_seen = "刚刚";
  std::string version;
  std::string fingerprint;
  std::optional<std::string> device_model;
  std::string device_type;
  bool https = false;
  bool download = false;
  std::string discovery_method;
};

struct TransferRecord {
  std::string id;
  std::string direction;
  std::string peer_name;
  std::string item_name;
  std::string status;
  std::uint8_t progress = 0;
  std::string timestamp;
  std::optional<std::string> error_message;
  std::optional<std::string> file_path;
  std::optional<std::string> text_content;
};

// The payload of "local-transfer:progress".
struct TransferProgress {
  std::string record_id;
  std::string direction;
  std::string peer_name;
  std::string item_name;
  std::string status;
  std::uint8_t progress = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> error_message;
  std::optional<std::string> file_path;
  std::optional<std::string> text_content;
};

struct SelectedTransferItem {
  std::string id;
  std::string name;
  std::string type;
  std::string size_label;
  std::string detail;
  std::optional<std::string> path;
  std::uint64_t size = 0;
  std::string mime;
  std::optional<std::string> text;
};

struct SendTransferRequest {
  NearbyDevice device;
  std::vector<SelectedTransferItem> items;
  std::optional<std::string> pin;
};

struct IncomingFileEntry {
  std::string id;
  std::string file_name;
  std::uint64_t size = 0;
  std::string file_type;
  std::string status;
  std::optional<std::string> preview;
};

// The front end's view of the incoming session (event "local-transfer:incoming").
struct IncomingSession {
  std::string session_id;
  std::string sender_alias;
  std::string sender_device_type;
  std::string sender_ip;
  std::optional<std::string> sender_device_model;
  std::string status;
  std::vector<IncomingFileEntry> files;
  std::string destination_directory;
};

// Payload of "local-transfer:received-message".
struct ReceivedMessage {
  std::string record_id;
  std::string sender_alias;
  std::string text;
};

}  // namespace halcyra::lan_transfer

HALCYRA_RECORD(halcyra::lan_transfer::LocalTransferSettings, "LocalTransferSettings",
               field("alias", &T::alias), field("port", &T::port), field("https", &T::https),
               field("multicastGroup", &T::multicast_group),
               field("destinationDirectory", &T::destination_directory),
               field("quickSave", &T::quick_save),
               field("quickSaveFromFavorites", &T::quick_save_from_favorites),
               field("receivePin", &T::receive_pin), field("saveHistory", &T::save_history),
               field("fingerprint", &T::fingerprint));
HALCYRA_RECORD(halcyra::lan_transfer::RegisterDto, "RegisterDto", field("alias", &T::alias),
               field("version", &T::version), field("deviceModel", &T::device_model),
               field("deviceType", &T::device_type), field("fingerprint", &T::fingerprint),
               field("port", &T::port), field("protocol", &T::protocol),
               field("download", &T::download));
HALCYRA_RECORD(halcyra::lan_transfer::InfoDto, "InfoDto", field("alias", &T::alias),
               field("version", &T::version), field("deviceModel", &T::device_model),
               field("deviceType", &T::device_type), field("fingerprint", &T::fingerprint),
               field("download", &T::download));
HALCYRA_RECORD(halcyra::lan_transfer::MulticastDto, "MulticastDto", field("alias", &T::alias),
               field("version", &T::version), field("deviceModel", &T::device_model),
               field("deviceType", &T::device_type), field("fingerprint", &T::fingerprint),
               field("port", &T::port), field("protocol", &T::protocol),
               field("download", &T::download), field("announcement", &T::announcement),
               field("announce", &T::announce));
HALCYRA_RECORD(halcyra::lan_transfer::FileMetadata, "FileMetadata",
               field("modified", &T::modified, kSkipNone),
               field("accessed", &T::accessed, kSkipNone));
HALCYRA_RECORD(halcyra::lan_transfer::FileDto, "FileDto", field("id", &T::id),
               field("fileName", &T::file_name), field("size", &T::size),
               field("fileType", &T::file_type), field("hash", &T::hash, kSkipNone),
               field("preview", &T::preview, kSkipNone),
               field("metadata", &T::metadata, kSkipNone));
HALCYRA_RECORD(halcyra::lan_transfer::PrepareUploadRequestDto, "PrepareUploadRequestDto",
               field("info", &T::info), field("files", &T::files));
HALCYRA_RECORD(halcyra::lan_transfer::PrepareUploadResponseDto, "PrepareUploadResponseDto",
               field("sessionId", &T::session_id), field("files", &T::files));
HALCYRA_RECORD(halcyra::lan_transfer::PinRequest, "PinRequest", field("pin", &T::pin));
HALCYRA_RECORD(halcyra::lan_transfer::NearbyDevice, "NearbyDevice", field("id", &T::id),
               field("alias", &T::alias), field("ip", &T::ip), field("port", &T::port),
               field("platform", &T::platform), field("status", &T::status),
               field("lastSeen", &T::last_seen), field("version", &T::version),
               field("fingerprint", &T::fingerprint), field("deviceModel", &T::device_model),
               field("deviceType", &T::device_type), field("https", &T::https),
               field("download", &T::download), field("discoveryMethod", &T::discovery_method));
HALCYRA_RECORD(halcyra::lan_transfer::TransferRecord, "TransferRecord", field("id", &T::id),
               field("direction", &T::direction), field("peerName", &T::peer_name),
               field("itemName", &T::item_name), field("status", &T::status),
               field("progress", &T::progress), field("timestamp", &T::timestamp),
               field("errorMessage", &T::error_message), field("filePath", &T::file_path),
               field("textContent", &T::text_content));
HALCYRA_RECORD(halcyra::lan_transfer::TransferProgress, "TransferProgress",
               field("recordId", &T::record_id), field("direction", &T::direction),
               field("peerName", &T::peer_name), field("itemName", &T::item_name),
               field("status", &T::status), field("progress", &T::progress),
               field("bytesDone", &T::bytes_done), field("bytesTotal", &T::bytes_total),
               field("errorMessage", &T::error_message), field("filePath", &T::file_path),
               field("textContent", &T::text_content));
HALCYRA_RECORD(halcyra::lan_transfer::SelectedTransferItem, "SelectedTransferItem",
               field("id", &T::id), field("name", &T::name), field("type", &T::type),
               field("sizeLabel", &T::size_label), field("detail", &T::detail),
               field("path", &T::path), field("size", &T::size), field("mime", &T::mime),
               field("text", &T::text));
HALCYRA_RECORD(halcyra::lan_transfer::SendTransferRequest, "SendTransferRequest",
               field("device", &T::device), field("items", &T::items), field("pin", &T::pin));
HALCYRA_RECORD(halcyra::lan_transfer::IncomingFileEntry, "IncomingFileEntry",
               field("id", &T::id), field("fileName", &T::file_name), field("size", &T::size),
               field("fileType", &T::file_type), field("status", &T::status),
               field("preview", &T::preview));
HALCYRA_RECORD(halcyra::lan_transfer::IncomingSession, "IncomingSession",
               field("sessionId", &T::session_id), field("senderAlias", &T::sender_alias),
               field("senderDeviceType", &T::sender_device_type),
               field("senderIp", &T::sender_ip),
               field("senderDeviceModel", &T::sender_device_model),
               field("status", &T::status), field("files", &T::files),
               field("destinationDirectory", &T::destination_directory));
HALCYRA_RECORD(halcyra::lan_transfer::ReceivedMessage, "ReceivedMessage",
               field("recordId", &T::record_id), field("senderAlias", &T::sender_alias),
               field("text", &T::text));
