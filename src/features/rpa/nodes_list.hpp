// The list nodes: lists kept in run variables, changed in place, and list values read, sorted,
// combined and reshaped into the output variable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "features/rpa/runner.hpp"
#include "json/json.hpp"
#include "json/seeded_map.hpp"

namespace halcyra::rpa {

// Negative positions count from the end; "下标 i 超出列表范围（长度 n）".
std::size_t normalize_list_index(std::size_t length, std::int64_t index);

// Every occurrence of search (non-empty), left to right without overlap, replaced; the
// inserted text is not searched again.
std::string rpa_replace_all(std::string_view text, std::string_view search,
                            std::string_view replacement);

// A result number as JSON: an integer when whole and below 9e15 in size, else a floating-point
// number when finite, else null.
json::Json rpa_json_number(double value);
// traceMine's summary of the traces in `data` (nodes_trace.cpp).
json::Json rpa_trace_mine_node(RpaExecutionContext& context, const RpaNode& node);

// Loose equality (rpa_values_equal) answered through buckets instead of a scan: every value is
// filed under its text form and, when it reads as a number, under a small numeric cell, and
// a question only looks at the cells an equal value could be in.
class RpaLooseIndex {
 public:
  void add(const json::Json& value);
  bool contains_equal(const json::Json& value) const;

 private:
  struct Entry {
    json::Json value;
    std::optional<double> number;
  };
  std::vector<Entry> entries_;
  json::SeededStringMap<std::vector<std::size_t>> by_text_;
  std::unordered_map<double, std::vector<std::size_t>> by_number_;
};

// The nodes of the list family this build carries; none for a kind it does not.
std::optional<RpaNodeOutput> rpa_list_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
