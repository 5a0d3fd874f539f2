// Small helpers of the file-system service: node ids, path texts and time stamps.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace halcyra::zulk_fs {

// Seven characters drawn from 0-9 and a-z by the calling thread's generator.
std::string generate_node_id();

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The last normal component: trailing separators and "." components ignored; empty when
// the path ends in ".." or has no such component.
std::string last_component(std::string_view path);

// RFC 3339 in UTC with "+00:00": a fraction only when not zero, of 3, 6 or 9 digits.
std::string rfc3339_utc(std::int64_t seconds, std::int64_t nanoseconds);
std::string rfc3339_utc_now();

// The operating system's text for an error code, "MESSAGE (os error N)".
std::string os_text(const std::error_code& code);
std::string os_text_errno(int error_number);

// Something exists at the path when its metadata can be read, links followed.
bool path_exists(const std::filesystem::path& path);

}  // namespace halcyra::zulk_fs

namespace halcyra::zulk_fs {

// Reads the whole file; answers the errno of the failed open or read, 0 on success.
int read_whole_file(const std::filesystem::path& path, std::string& out);
// Creates or truncates the file and writes every byte; answers the errno, 0 on success.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes);
// Writes to a temporary file in the same folder and renames it over the target, so a failed
// write never leaves the target cut short. The target's permission bits are kept.
int replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace halcyra::zulk_fs

namespace halcyra::zulk_fs {

// Unicode lower-casing of UTF-8 text, one character to one (invalid bytes become U+FFFD).
std::string unicode_lower(std::string_view text);
char32_t unicode_lower_char(char32_t c);
bool is_unicode_upper(char32_t c);
void append_utf8(std::string& out, char32_t c);

}  // namespace halcyra::zulk_fs
