// The file family: files and folders tested, read, written, copied, moved, renamed, deleted and
// hashed; paths taken apart; folder listings and name searches; waiting for a file and
// watching it; the file trigger. Slow file work runs on the blocking pool.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

// The node's outcome (optional for the dispatch's shape; every kind of the family is built).
std::optional<RpaNodeOutput> rpa_file_nodes(RpaExecutionContext& context, const RpaNode& node);

// A folder (links followed) with everything inside, else the file or link itself; a link is
// removed, never what it points to. "删除 <path> 失败：<reason>" (a missing path included).
void rpa_delete_path(const std::string& path);
// Renames, else copies (rpa_copy_path_recursive) and deletes the source; a copy's file ends at
// the stop.
void rpa_copy_or_move(const std::string& source, const std::string& destination, bool move,
                      std::stop_token stop = {});
// Lower-case hex MD5 when algorithm is exactly "md5", else SHA-256, read in 64 KiB blocks:
// "打开 <path> 失败：<reason>" (a pipe, a socket or a device: the file layer's
// "不是普通文件（…）"), "读取文件失败：<reason>"; "流程已停止" once the token is raised, between
// two blocks.
std::string rpa_hash_file(const std::string& path, std::string_view algorithm,
                          std::stop_token stop = {});

// The path checks of the path nodes: at most 4000 characters and no control character
// (below U+0020, or U+007F to U+009F).
bool path_text_valid(std::string_view text);

}  // namespace halcyra::rpa
