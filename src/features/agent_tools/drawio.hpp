// CreateDrawioXml: a compact line-oriented description of boxes and arrows turned into a
// draw.io (mxfile) document, built in memory and byte-deterministic (cell ids are MD5 digests
// of the content, the modification stamp is fixed).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"

namespace halcyra::agent_tools {

// The request key the tool's caller sends an outline under.
inline constexpr const char* kOutlineKey = "spec";

struct AgentDrawioPageInput {
  std::string name;
  std::string outline;  // the page's outline (under kOutlineKey)
};

struct AgentCreateDrawioMxfileXmlRequest {
  std::string title;
  std::string diagramType;
  std::string outline;  // the diagram's outline, under the same key
  std::optional<std::vector<AgentDrawioPageInput>> pages;
};

struct AgentCreateDrawioMxfileXmlResponse {
  bool success = false;
  std::string message;
  std::optional<std::string> xml;
};

AgentCreateDrawioMxfileXmlResponse create_drawio_mxfile_xml(
    const AgentCreateDrawioMxfileXmlRequest& request);

// One page's mxGraphModel element from its outline ("A -> B" lines).
std::string compact_outline_to_graph_model(std::string_view outline);
// The mxfile element around the pages (name, model text), in order.
std::string wrap_pages_in_mxfile(std::string_view title,
                                 const std::vector<std::pair<std::string, std::string>>& pages);
std::string xml_escape(std::string_view text);
// prefix followed by the 32 lowercase hex digits of the MD5 of text.
std::string stable_cell_id(std::string_view prefix, std::string_view text);

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::AgentDrawioPageInput, "AgentDrawioPageInput",
               field("name", &T::name), field(halcyra::agent_tools::kOutlineKey, &T::outline));
HALCYRA_RECORD(halcyra::agent_tools::AgentCreateDrawioMxfileXmlRequest,
               "AgentCreateDrawioMxfileXmlRequest", field("title", &T::title),
               field("diagramType", &T::diagramType),
               field(halcyra::agent_tools::kOutlineKey, &T::outline),
               field("pages", &T::pages));
HALCYRA_RECORD(halcyra::agent_tools::AgentCreateDrawioMxfileXmlResponse,
               "AgentCreateDrawioMxfileXmlResponse", field("success", &T::success),
               field("message", &T::message), field("xml", &T::xml));
