// Fuzz target: what a LocalSend peer sends to the receive server, through this program's own
// readers: the query of the request line, the JSON body as each route reads it, and the file
// names it announces. The input is a request head and body ("\r\n\r\n" between them).
#include <cstdint>
#include <string>
#include <string_view>

#include "features/lan_transfer/records.hpp"
#include "features/lan_transfer/server.hpp"
#include "json/json.hpp"
#include "util/url.hpp"

namespace {

namespace lan = halcyra::lan_transfer;
namespace json = halcyra::json;

template <class T>
void decode(const json::Json& value) {
  try {
    T record = json::decode<T>(value);
    (void)json::dump(json::encode(record));
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t end_of_head = input.find("\r\n\r\n");
  std::string_view head = input.substr(0, end_of_head);
  std::string_view body = end_of_head == std::string_view::npos ? std::string_view()
                                                                 : input.substr(end_of_head + 4);
  // "METHOD TARGET HTTP/1.1": the target's query, as the routes read it.
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::size_t first = line.find(' ');
  std::string_view target = first == std::string_view::npos ? line : line.substr(first + 1);
  target = target.substr(0, target.find(' '));
  std::size_t question = target.find('?');
  if (question != std::string_view::npos)
    for (const auto& [name, value] : halcyra::util::parse_query_pairs(target.substr(question + 1)))
      (void)lan::safe_relative_path(value);
  (void)halcyra::util::percent_decode(target.substr(0, question));

  json::Json value;
  try {
    value = json::parse(body, json::ParseOptions{.keep_duplicates = true});
  } catch (const std::exception&) {
    return 0;
  }
  decode<lan::RegisterDto>(value);
  decode<lan::PinRequest>(value);
  decode<lan::MulticastDto>(value);
  try {
    auto request = json::decode<lan::PrepareUploadRequestDto>(value);
    for (const auto& [id, file] : request.files) {
      (void)lan::safe_relative_path(file.file_name);
      (void)lan::safe_relative_path(id);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
