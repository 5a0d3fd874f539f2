// Files through the desktop clipboard for the clipboard nodes: put one file or folder on it
// (as file managers copy), read the copied paths, and paste them into a folder without
// overwriting anything. Blocking: callers run them through rpa_run_blocking.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace halcyra::rpa {

// "复制文件到剪贴板失败：" + the clipboard's text.
void rpa_clipboard_files(const std::string& path);
// The copied paths in clipboard order, at most 100, each non-empty, at most 4000 characters
// and free of control characters. "读取剪贴板文件失败：" + text; "剪贴板里没有文件".
std::vector<std::string> rpa_clipboard_file_list();
// Copies every clipboard item into the folder under its own name; every item is checked
// before anything is copied. Answers the created paths.
std::vector<std::string> rpa_paste_clipboard_files(const std::string& destination);
// The whole list check and copy, given the items (what the paste does after reading them).
std::vector<std::string> rpa_paste_paths(const std::string& destination,
                                         const std::vector<std::string>& items);
// A folder with everything in it, or one file (replacing a file at the target); a file's copy
// ends at the stop, between two pieces.
void rpa_copy_path_recursive(const std::filesystem::path& source,
                             const std::filesystem::path& target, std::stop_token stop = {});

}  // namespace halcyra::rpa
