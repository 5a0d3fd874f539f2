// Xiaohongshu: the signed web API (the request signatures come from an outside signing
// component behind XhsSigner) and one note's detail, through the API or through its page in
// the crawler browser. Failures throw util::Error with the user's text.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "features/crawler/records.hpp"
#include "features/crawler/site_http.hpp"
#include "json/json.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::crawler {

// The five operations of the request-signing component the site's web API needs. The
// program holds none of its working: the real component is installed from outside; without
// one, signing fails with kSignerMissingText.
class XhsSigner {
 public:
  virtual ~XhsSigner() = default;
  // "name=value; name=value" into the component's cookie form (kept opaque here).
  virtual json::Json parse_cookies(const std::string& cookie_text) = 0;
  // Signs path + body for the platform tag: the values of x-s, x-t, x-s-common and
  // x-b3-traceid. Throws util::Error with the component's display text.
  virtual std::map<std::string, std::string> sign(const std::string& path,
                                                  const json::Json& cookies,
                                                  std::string_view platform,
                                                  const json::Json& body) = 0;
  virtual std::string render_body(const json::Json& body) = 0;
  virtual std::string new_search_id() = 0;
};

inline constexpr const char* kSignerMissingText =
    "小红书请求签名组件未配置，无法签名 Web API 请求";

// The signer the crawl uses, per application: the unconfigured one until another is installed.
class XhsSignerSlot {
 public:
  static XhsSignerSlot& of(app::App& app);
  std::shared_ptr<XhsSigner> get();
  void install(std::shared_ptr<XhsSigner> signer);

 private:
  std::mutex mutex_;
  std::shared_ptr<XhsSigner> signer_;
};

struct XhsNoteRef {
  std::string note_id;
  std::string xsec_token;
  std::string xsec_source;
};

XhsNoteRef xhs_parse_note_ref(std::string_view text);
std::string xhs_note_page_url(const XhsNoteRef& ref);
json::Json xhs_feed_body(const std::string& note_id, const std::string& token,
                         const std::string& source);
std::map<std::string, std::string> xhs_sign_headers(XhsSigner& signer, const std::string& path,
                                                    const json::Json& body,
                                                    const std::string& cookie);
json::Json xhs_signed_post(XhsSigner& signer, SiteHttp& http, const std::string& path,
                           const std::string& cookie, const json::Json& body);
CollectedContent xhs_parse_note(std::string_view keyword, const XhsNoteRef& ref,
                                const json::Json& card, std::string_view origin);
CollectedItem xhs_fetch_note_detail(XhsSigner& signer, SiteHttp& http,
                                    const HarvestRequest& request, const std::string& keyword,
                                    const XhsNoteRef& ref);

}  // namespace halcyra::crawler
