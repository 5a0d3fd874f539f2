// Small workflow documents built in code for the engine's tests.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "json/json.hpp"
#include "features/rpa/workflow.hpp"

namespace halcyra::rpa::testing {

inline RpaNode node(std::string id, std::string kind, json::Json config = json::Json::object()) {
  RpaNode n;
  n.id = std::move(id);
  n.kind = std::move(kind);
  n.config.value = std::move(config);
  return n;
}

inline RpaEdge edge(std::string source, std::string target,
                    std::optional<std::string> handle = std::nullopt) {
  RpaEdge e;
  e.id = source + "->" + target;
  e.source = std::move(source);
  e.target = std::move(target);
  e.sourceHandle = std::move(handle);
  return e;
}

// start -> log -> end, with the id given.
inline RpaWorkflow linear_workflow(std::string id = "wf-000001") {
  RpaWorkflow wf;
  wf.id = std::move(id);
  wf.name = "Linear";
  wf.updatedAt = "2026-01-01T00:00:00+00:00";
  wf.nodes = {node("s", "start"), node("l", "log", {{"message", "hi"}}), node("e", "end")};
  wf.edges = {edge("s", "l"), edge("l", "e")};
  return wf;
}

// The text of what the call throws, or "(no failure)".
inline std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace halcyra::rpa::testing
