#include "features/agent_tools/registry/schema.hpp"

namespace halcyra::agent_tools {

using json::Json;

Json tool_schema_object(const std::string& name, const std::string& description,
                        Json parameters) {
  Json function = Json::object();
  function["name"] = name;
  function["description"] = description;
  function["parameters"] = std::move(parameters);
  Json definition = Json::object();
  definition["type"] = "function";
  definition["function"] = std::move(function);
  return definition;
}

Json tool_parameters_schema(Json properties, const std::vector<std::string>& required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  Json names = Json::array();
  for (const auto& name : required) names.push_back(name);
  schema["required"] = std::move(names);
  schema["additionalProperties"] = false;
  schema["$schema"] = "http://json-schema.org/draft-07/schema#";
  return schema;
}

namespace {

Json typed_property(const char* type, const std::string& description) {
  Json property = Json::object();
  property["type"] = type;
  property["description"] = description;
  return property;
}

}  // namespace

Json string_property_schema(const std::string& description) {
  return typed_property("string", description);
}

Json number_property_schema(const std::string& description) {
  return typed_property("number", description);
}

Json boolean_property_schema(const std::string& description) {
  return typed_property("boolean", description);
}

Json string_array_property_schema(const std::string& description) {
  Json property = Json::object();
  property["type"] = "array";
  property["items"] = Json::object({{"type", "string"}});
  property["description"] = description;
  return property;
}

Json enum_property_schema(const std::vector<std::string>& values, const std::string& description) {
  Json property = Json::object();
  property["type"] = "string";
  property["enum"] = values;
  property["description"] = description;
  return property;
}

}  // namespace halcyra::agent_tools
