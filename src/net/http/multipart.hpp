// The multipart form-data executor: text fields and local files uploaded in one request,
// redirects left to the HTTP client. Not registered and not cancellable. Files are read as
// they are sent, so a form of any size costs a buffer of the client's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "net/http/response_record.hpp"

namespace halcyra::net::http {

struct MultipartTextPart {
  std::string name;
  std::string value;
};

struct MultipartFilePart {
  std::string name;
  std::string file_path;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

using HttpMultipartFormDataPart = std::variant<MultipartTextPart, MultipartFilePart>;

struct HttpMultipartFormDataOptions {
  std::string url;
  std::string method;
  std::optional<std::map<std::string, std::string>> headers;
  std::vector<HttpMultipartFormDataPart> parts;
  std::optional<std::uint32_t> timeout;
  std::optional<std::string> responseType;
};

inline constexpr const char* kMultipartUserAgent = "Halcyra/1.0";

// Sends the form; throws util::Error with the final text for every failure before a response
// arrives. A failure while the response is read is answered inside the record. A raised stop
// (the caller gone) ends the transfer at once.
HttpResponseRecord send_multipart_form_data(const std::string& request_id,
                                            const HttpMultipartFormDataOptions& options,
                                            std::stop_token stop = {});

}  // namespace halcyra::net::http

HALCYRA_RECORD(halcyra::net::http::MultipartTextPart, "Text", field("name", &T::name),
               field("value", &T::value));

HALCYRA_RECORD(halcyra::net::http::MultipartFilePart, "File", field("name", &T::name),
               field("file_path", &T::file_path), field("file_name", &T::file_name),
               field("content_type", &T::content_type));

// A part is an object tagged by "type": "text" or "file".
template <>
struct halcyra::json::Decoder<halcyra::net::http::HttpMultipartFormDataPart> {
  static halcyra::net::http::HttpMultipartFormDataPart decode(const Json& value) {
    if (!value.is_object())
      fail_invalid_type(value, "internally tagged enum HttpMultipartFormDataPart");
    auto it = value.find("type");
    if (it == value.end()) fail_missing_field("type");
    if (!it->is_string()) fail_invalid_type(*it, "variant identifier");
    const std::string& tag = it->get_ref<const std::string&>();
    Json rest = Json::object();
    for (auto m = value.begin(); m != value.end(); ++m)
      if (m.key() != "type") rest[m.key()] = m.value();
    if (tag == "text") return json::decode<halcyra::net::http::MultipartTextPart>(rest);
    if (tag == "file") return json::decode<halcyra::net::http::MultipartFilePart>(rest);
    fail_unknown_variant(tag, {"text", "file"});
  }
};

HALCYRA_RECORD(halcyra::net::http::HttpMultipartFormDataOptions, "HttpMultipartFormDataOptions",
               field("url", &T::url), field("method", &T::method), field("headers", &T::headers),
               field("parts", &T::parts), field("timeout", &T::timeout),
               field("responseType", &T::responseType));
