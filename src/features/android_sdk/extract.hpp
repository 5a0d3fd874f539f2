// Unpacking downloaded SDK archives into the SDK folder. Entry names that would climb above the
// destination are skipped; folders are walked without following links, so nothing is ever
// written outside it. Unix permission bits (the exec bit of the tools) are kept, and symbolic
// links are made as links when their target stays inside the destination (skipped otherwise).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::android_sdk {

// The destination-relative components of a stored name ("/" and "\" separate, "." dropped, ".."
// taken back), or none when the name is absolute, has a drive or NUL, climbs above the top or
// names nothing.
std::vector<std::string> safe_entry_components(std::string_view name);

// Throws util::Error with the failure text. The entries are unpacked into a temporary folder
// inside the destination and moved into place once all came out whole, so a failure leaves
// the destination as it was.
void extract_zip_to_dir(const std::filesystem::path& archive,
                        const std::filesystem::path& destination);

// A tool component's archive: its single top folder, where it goes, the program that must be
// in it afterwards (empty for none) and the texts naming it.
struct ToolLayout {
  std::string label;       // "Platform Tools"
  std::string top_folder;  // "platform-tools"; empty: whatever the one top folder is named
  std::string program;     // "adb", relative to the placed folder
  std::string move_text;   // prefix of the move failure
};
const ToolLayout& command_line_tools_layout();
const ToolLayout& platform_tools_layout();
const ToolLayout& emulator_layout();

// Unpacks into a fresh temporary folder, checks the top folder and moves it to final_dir,
// replacing what was there. Throws util::Error with the failure text.
void extract_tool(const ToolLayout& layout, const std::filesystem::path& temp_dir,
                  const std::filesystem::path& archive, const std::filesystem::path& final_dir);

// The SDK platform archive: its one top folder, whatever the archive names it (API 28's is
// "android-9"), becomes platform_dir ("platforms/android-28"), unpacked in temp_dir first.
void extract_sdk_platform(const std::filesystem::path& archive,
                          const std::filesystem::path& temp_dir,
                          const std::filesystem::path& platform_dir);

}  // namespace halcyra::android_sdk
