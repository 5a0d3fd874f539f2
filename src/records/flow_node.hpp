// A node of an agent workflow ("nodes" of an AgentFlow document) in its fixed written form:
// every key present, coordinates as numbers (null when not finite), tools always an array.
#pragma once

#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::records {

struct FlowNode {
  std::string id;
  std::string kind;
  std::string title;
  std::string badge;
  std::string detail;
  double x = 0;
  double y = 0;
  std::string employee_id;
  std::string agent_id;
  std::vector<std::string> tools;
};

}  // namespace halcyra::records

HALCYRA_RECORD(halcyra::records::FlowNode, "FlowNode", field("id", &T::id), field("kind", &T::kind),
               field("title", &T::title), field("badge", &T::badge), field("detail", &T::detail),
               field("x", &T::x), field("y", &T::y), field("employeeId", &T::employee_id),
               field("agentId", &T::agent_id), field("tools", &T::tools));
