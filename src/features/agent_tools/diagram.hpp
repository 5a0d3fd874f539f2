// CreateDiagram: Mermaid source rendered to SVG by the Mermaid command-line renderer (mmdc),
// which drives a Chromium-family browser found on this machine. Every failure past the empty
// content check is answered with a fallback reply (success true, no picture).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "util/files_scratch.hpp"

namespace halcyra::agent_tools {

struct AgentCreateDiagramRequest {
  std::string content;
  std::string diagramType;
  std::string title;
};

struct AgentCreateDiagramData {
  std::optional<std::string> format;
  std::optional<std::string> content;
  std::optional<std::uint64_t> size;
  std::optional<std::string> error;
  std::optional<bool> fallback;
};

struct AgentCreateDiagramResponse {
  bool success = false;
  std::optional<AgentCreateDiagramData> data;
  std::string message;
};

inline constexpr std::chrono::seconds kMermaidTimeLimit{60};

// The reply for a request; rendering runs in the calling thread (the command puts it as
// blocking work).
AgentCreateDiagramResponse create_diagram(const AgentCreateDiagramRequest& request);
AgentCreateDiagramResponse diagram_fallback(const std::string& error);
AgentCreateDiagramResponse diagram_success(std::string svg);

struct MermaidRenderResult {
  std::optional<std::string> svg;
  std::string error;  // when svg is none
};
MermaidRenderResult render_mermaid_svg(std::string_view content,
                                       std::chrono::milliseconds time_limit = kMermaidTimeLimit);

// The usual install places of Chromium-family browsers, after the PATH names.
const std::vector<std::filesystem::path>& default_browser_install_paths();
// A Chromium-family browser: chromium, google-chrome or microsoft-edge on PATH, then the
// given install paths; none when there is none.
std::optional<std::filesystem::path> find_chromium_browser(
    const std::vector<std::filesystem::path>& install_paths = default_browser_install_paths());

// The renderer's puppeteer settings: the browser, the profile inside the run, DevTools over a
// pipe, and the sandbox off only for a renderer run as root (`euid` 0), where the browser
// refuses to start with it.
std::string mermaid_browser_config(const std::filesystem::path& browser,
                                   const std::filesystem::path& profile, uid_t euid);

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::AgentCreateDiagramRequest, "AgentCreateDiagramRequest",
               field("content", &T::content), field("diagramType", &T::diagramType),
               field("title", &T::title));
HALCYRA_RECORD(halcyra::agent_tools::AgentCreateDiagramData, "AgentCreateDiagramData",
               field("format", &T::format), field("content", &T::content),
               field("size", &T::size), field("error", &T::error),
               field("fallback", &T::fallback));
HALCYRA_RECORD(halcyra::agent_tools::AgentCreateDiagramResponse, "AgentCreateDiagramResponse",
               field("success", &T::success), field("data", &T::data),
               field("message", &T::message));
