// The zip archive nodes: a file or folder packed into a zip file, a zip file unpacked into a
// folder. The work runs on the blocking pool through the platform's archive layer.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

// Packs a file (under its own name) or a folder's tree (names relative to it, folders as
// entries ending in "/") into a new archive at target, replacing one that is there. The files
// are read and the archive written in pieces (no file is held whole), and the stop ends the
// work between two pieces (kRpaStopped), an older archive at target left as it was.
void rpa_create_zip(const std::filesystem::path& source, const std::filesystem::path& target,
                    std::stop_token stop = {});
// Unpacks every entry beneath target, replacing existing files. An entry whose name is
// absolute, holds NUL or climbs out through ".." refuses the archive before anything is
// written ("压缩包包含不安全的路径"). An archive that fails part-way, or an entry that cannot take
// its place (a file where a folder is: "创建 " + path + " 失败：" + cause), leaves target as it was.
void rpa_extract_zip(const std::filesystem::path& source, const std::filesystem::path& target);

std::optional<RpaNodeOutput> rpa_archive_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
