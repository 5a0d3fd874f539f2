// The tool definition every agent tool is offered to the model in, and the builders each
// tool's definition is made from, so that all definitions share one form:
//   {"type":"function","function":{"name","description","parameters"}}
// with parameters {"type":"object","properties",...,"required",[...],
// "additionalProperties":false,"$schema":draft-07}. Members keep insertion order.
#pragma once

#include <string>
#include <vector>

#include "json/json.hpp"

namespace halcyra::agent_tools {

json::Json tool_schema_object(const std::string& name, const std::string& description,
                              json::Json parameters);
json::Json tool_parameters_schema(json::Json properties, const std::vector<std::string>& required);

json::Json string_property_schema(const std::string& description);
json::Json number_property_schema(const std::string& description);
json::Json boolean_property_schema(const std::string& description);
json::Json string_array_property_schema(const std::string& description);
// A string limited to the values, with "enum" before "description".
json::Json enum_property_schema(const std::vector<std::string>& values,
                                const std::string& description);

}  // namespace halcyra::agent_tools
