// Helpers the agent file tools share: file times, size texts, the token budget, the project
// scope check and the atomic write of Write and Edit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"
#include "util/files.hpp"
#include "util/files_beneath.hpp"

namespace halcyra::agent_tools {

inline constexpr const char* kQueryFailed = "查询失败，失败原因: ";
inline constexpr std::size_t kMaxReadTokens = 25000;

// The last modification time in milliseconds since 1970 (links followed); none when the
// metadata cannot be read or the time lies before 1970.
std::optional<std::int64_t> file_mtime_ms(const std::filesystem::path& path);

// 512B, 1.5KB, 256.0KB, 50.0MB: one decimal, no blank before the unit.
std::string format_byte_size(std::uint64_t bytes);

// Estimated tokens: characters / 4, rounded up. Nothing within 25000, else the refusal text.
std::optional<std::string> check_token_budget(std::string_view text);

// Whether the path is absolute on this platform.
bool is_absolute_path_text(std::string_view text);

// The containment test and link resolution shared with the note file system.
using util::link_destination;
using util::path_within_project;
using util::resolve_existing_prefix;
using util::starts_with_components;

// Writes text over the file through util::AtomicReplacement (an unnamed file in the target's
// folder, flushed, then renamed over it), so a kill or a failure leaves the old text whole and
// nothing beside it. Missing folders are created; an existing target keeps its permission
// bits; a target that is a link is written through to the file it names. Throws util::Error
// "无法创建目录: ", "临时文件创建失败: " or "临时文件写入失败: " with the system's text.
// Answers a descriptor of the file written (invalid when none could be kept), which stays that
// file whatever later takes its name.
util::UniqueFd write_file_atomic(const std::filesystem::path& path, std::string_view text);

// A file's place beneath a project: its folder held open, reached from the project's root
// without following any link (util::PlaceBeneath).
using util::PlaceBeneath;

// Resolves the folder of target once beneath canonical_root (the place path_within_project
// checks: the target's existing folders resolved, the rest appended) through
// util::place_beneath_root. create_folders makes missing folders
// one at a time beneath the last one opened. Throws util::Error "文件路径超出项目范围" when the
// place lies outside the root or a link is met on the way, create_failure or "无法访问目录: "
// with the system's text.
PlaceBeneath open_place_beneath(const std::filesystem::path& canonical_root,
                                const std::filesystem::path& target, bool create_folders,
                                const char* create_failure = "无法创建目录: ");

// Whether a new file may be made in the held folder, found without giving any file a name
// (so nothing of the user's is opened, and a kill leaves nothing): an unnamed file (O_TMPFILE),
// which goes with its descriptor, or where the file system has none, the kernel's judgement of
// the folder's permissions for this process's effective ids (faccessat). Answers 0, else the
// errno of the refusal.
int folder_write_refusal(int folder);

// write_file_atomic for a file inside a project: the folder is resolved once beneath the
// root and the temporary file, its write and the rename all happen relative to it. A target
// that is a link is written through to the file it names, when that lies inside the root.
// Answers the descriptor of the file written, as write_file_atomic does.
util::UniqueFd write_file_atomic_beneath(const std::filesystem::path& canonical_root,
                                         const std::filesystem::path& path, std::string_view text);

// util::is_valid_utf8 (which steps over ASCII runs 32 bytes at a time) and util::to_valid_utf8
// that moves valid text instead of copying it: file texts and ripgrep's output are mostly
// ASCII, and these run over tens of megabytes.
bool is_valid_utf8_fast(std::string_view text);
// The bytes as text, moved when already valid UTF-8; lossy tells whether anything was replaced.
std::string to_valid_utf8_fast(std::string bytes, bool* lossy = nullptr);

// The path's last component as valid text, or empty.
std::string file_name_text(const std::filesystem::path& path);

}  // namespace halcyra::agent_tools
