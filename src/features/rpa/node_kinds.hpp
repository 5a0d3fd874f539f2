// The node types the engine knows: the 42 family lists of action kinds, in the order in which
// the node executor hands a node to a family, and the flow class that fixes a node's exits.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace halcyra::rpa {

enum class FlowKind { kTerminal, kPlain, kBranch, kLoop, kTry, kUnsupported };

struct NodeKindList {
  int number;
  std::string_view family;
  std::vector<std::string_view> kinds;
};

// The 42 lists, list 1 first.
std::span<const NodeKindList> node_kind_lists();
// The number of the first list holding the kind, or none.
std::optional<int> node_kind_list_of(std::string_view kind);

FlowKind node_flow_kind(std::string_view kind);
// The exits of a class, in the order in which each must be connected (none for plain ones).
std::span<const std::string_view> flow_kind_exits(FlowKind kind);
bool is_loop_kind(std::string_view kind);

// The one identifier rule: an ASCII letter or "_", then ASCII letters, digits or "_".
bool rpa_is_identifier(std::string_view text);

}  // namespace halcyra::rpa
