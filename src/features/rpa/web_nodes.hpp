// The three web node families: pages, tabs and elements ("web"), the page extras with network
// capture and downloads ("web_page"), and frames, dialogs, cookies and the element tree
// ("web_extra"). Each reads `timeoutMs` first and answers the node's output or throws
// util::Error with its text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_web_nodes(RpaExecutionContext& context, const RpaNode& node);
RpaNodeOutput rpa_web_page_nodes(RpaExecutionContext& context, const RpaNode& node);
RpaNodeOutput rpa_web_extra_nodes(RpaExecutionContext& context, const RpaNode& node);

// The `selector` of the page-extra kinds: trimmed, "CSS 选择器不能为空" when blank.
std::string rpa_css_selector_param(RpaExecutionContext& context, const RpaNode& node);

// Names a page script may set an attribute or read a style under.
bool valid_attribute_name(std::string_view name);
bool valid_style_name(std::string_view name);

// Downloads: a click on the element saves a file into the node's folder.
RpaNodeOutput rpa_browser_download(RpaExecutionContext& context, const RpaNode& node,
                                   std::uint64_t timeout_ms);
bool has_forbidden_name_char(std::string_view text);
std::string safe_download_name(std::string_view text);
std::set<std::string> list_folder_names(const std::filesystem::path& folder);
std::filesystem::path locate_downloaded_file(const std::filesystem::path& folder,
                                             const std::set<std::string>& snapshot,
                                             const std::string& name);
std::string finish_download_file(const std::filesystem::path& folder,
                                 const std::filesystem::path& located, const std::string& new_name);

}  // namespace halcyra::rpa
