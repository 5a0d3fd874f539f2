#include "features/agent_tools/drawio.hpp"

#include <unordered_map>

#include "json/seeded_map.hpp"
#include "platform/system/digest.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

namespace {

constexpr const char* kDrawioHost = "app.diagrams.net";
constexpr const char* kNodeStyle =
    "rounded=1;whiteSpace=wrap;html=1;align=center;verticalAlign=middle;";
constexpr const char* kEdgeStyle =
    "edgeStyle=orthogonalEdgeStyle;rounded=0;orthogonalLoop=1;jettySize=auto;html=1;endArrow="
    "block;";

bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

struct SpecEdge {
  std::string source;
  std::string target;
  std::optional<std::string> label;
};

struct OutlineGraph {
  std::vector<std::string> nodes;
  json::SeededStringMap<std::size_t> positions;  // name -> index in nodes
  std::vector<SpecEdge> edges;

  void add_node(std::string name) {
    if (positions.contains(name)) return;
    positions.emplace(name, nodes.size());
    nodes.push_back(std::move(name));
  }
};

std::string_view trimmed(std::string_view text) { return util::trim_unicode(text); }

OutlineGraph parse_outline(std::string_view outline) {
  OutlineGraph graph;
  for (std::string_view raw : util::split(outline, '\n')) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = trimmed(raw);
    if (line.empty() || line.starts_with("#") || line.starts_with("//")) continue;
    auto arrow = line.find("->");
    if (arrow == std::string_view::npos) {
      std::string_view name = trimmed(line.substr(0, line.find(':')));
      if (!name.empty()) graph.add_node(std::string(name));
      continue;
    }
    std::string_view source = trimmed(line.substr(0, arrow));
    std::string_view rest = line.substr(arrow);
    while (rest.starts_with("->")) rest.remove_prefix(2);
    rest = trimmed(rest);
    std::string_view target = rest;
    std::optional<std::string> label;
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      target = trimmed(rest.substr(0, colon));
      std::string_view after = rest.substr(colon);
      while (after.starts_with(":")) after.remove_prefix(1);
      label = std::string(trimmed(after));
    }
    if (source.empty() || target.empty()) continue;
    graph.add_node(std::string(source));
    graph.add_node(std::string(target));
    graph.edges.push_back({std::string(source), std::string(target), std::move(label)});
  }
  return graph;
}

// The text hashed for an edge id: source->target:None or source->target:Some("label").
std::string edge_key(const SpecEdge& edge) {
  std::string key = edge.source + "->" + edge.target + ":";
  if (!edge.label) return key + "None";
  return key + "Some(" + json::debug_quoted(*edge.label) + ")";
}

void attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string stable_cell_id(std::string_view prefix, std::string_view text) {
  return std::string(prefix) + platform::md5_hex(text);
}

std::string compact_outline_to_graph_model(std::string_view outline) {
  OutlineGraph graph = parse_outline(outline);
  std::string out =
      "<mxGraphModel dx=\"1422\" dy=\"812\" grid=\"1\" gridSize=\"10\" guides=\"1\" "
      "tooltips=\"1\" connect=\"1\" arrows=\"1\" fold=\"1\" page=\"1\" pageScale=\"1\" "
      "pageWidth=\"827\" pageHeight=\"1169\" math=\"0\" shadow=\"0\"><root>"
      "<mxCell id=\"0\"/><mxCell id=\"1\" parent=\"0\"/>";
  std::vector<std::string> node_ids;
  node_ids.reserve(graph.nodes.size());
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const std::string& name = graph.nodes[i];
    node_ids.push_back(stable_cell_id("n_", name));
    std::int32_t x = 40 + 200 * static_cast<std::int32_t>(i);
    out += "<mxCell";
    attribute(out, "id", node_ids.back());
    attribute(out, "value", xml_escape(name));
    attribute(out, "style", kNodeStyle);
    attribute(out, "vertex", "1");
    attribute(out, "parent", "1");
    out += "><mxGeometry";
    attribute(out, "x", std::to_string(x));
    attribute(out, "y", "40");
    attribute(out, "width", "160");
    attribute(out, "height", "60");
    attribute(out, "as", "geometry");
    out += "/></mxCell>";
  }
  // An edge line given twice would repeat its id; later copies get "_2", "_3", ... so that
  // every cell id in the document stays unique.
  json::SeededStringMap<int> seen_ids;
  for (const SpecEdge& edge : graph.edges) {
    std::string id = stable_cell_id("e_", edge_key(edge));
    int& count = seen_ids[id];
    ++count;
    if (count > 1) id += "_" + std::to_string(count);
    out += "<mxCell";
    attribute(out, "id", id);
    attribute(out, "value", edge.label ? xml_escape(*edge.label) : std::string());
    attribute(out, "style", kEdgeStyle);
    attribute(out, "edge", "1");
    attribute(out, "parent", "1");
    attribute(out, "source", node_ids[graph.positions.at(edge.source)]);
    attribute(out, "target", node_ids[graph.positions.at(edge.target)]);
    out += "><mxGeometry relative=\"1\" as=\"geometry\"/></mxCell>";
  }
  out += "</root></mxGraphModel>";
  return out;
}

std::string wrap_pages_in_mxfile(std::string_view title,
                                 const std::vector<std::pair<std::string, std::string>>& pages) {
  std::string out = "<mxfile";
  attribute(out, "host", kDrawioHost);
  attribute(out, "modified", "2026-02-07T00:00:00.000Z");
  attribute(out, "agent", "quentaro_native");
  attribute(out, "version", "20.8.16");
  attribute(out, "type", "device");
  attribute(out, "name", xml_escape(title));
  out += '>';
  for (const auto& [name, model] : pages) {
    out += "<diagram";
    attribute(out, "name", xml_escape(name));
    out += '>';
    out += model;
    out += "</diagram>";
  }
  out += "</mxfile>";
  return out;
}

AgentCreateDrawioMxfileXmlResponse create_drawio_mxfile_xml(
    const AgentCreateDrawioMxfileXmlRequest& request) {
  // Each blank member is refused under the key the caller sent it as.
  auto refuse = [](std::string_view key) {
    return AgentCreateDrawioMxfileXmlResponse{false, std::string(key) + " 必须是非空字符串",
                                              std::nullopt};
  };
  if (blank(request.title)) return refuse("title");
  if (blank(request.diagramType)) return refuse("diagramType");
  if (blank(request.outline)) return refuse(kOutlineKey);
  std::vector<std::pair<std::string, std::string>> pages;
  if (!request.pages || request.pages->empty()) {
    pages.emplace_back("Page-1", compact_outline_to_graph_model(request.outline));
  } else {
    std::size_t n = 0;
    for (const AgentDrawioPageInput& page : *request.pages) {
      ++n;
      std::string name = blank(page.name) ? "Page-" + std::to_string(n) : page.name;
      const std::string& outline = blank(page.outline) ? request.outline : page.outline;
      pages.emplace_back(std::move(name), compact_outline_to_graph_model(outline));
    }
  }
  return {true, "ok", wrap_pages_in_mxfile(request.title, pages)};
}

}  // namespace halcyra::agent_tools
