#include "util/csv_field.hpp"

namespace halcyra::util {

void append_csv_field(std::string& out, std::string_view field, char separator) {
  const char specials[] = {separator, '"', '\r', '\n'};
  if (field.find_first_of(std::string_view(specials, 4)) == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace halcyra::util
