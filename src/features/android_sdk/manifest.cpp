#include "features/android_sdk/manifest.hpp"

#include <cstdlib>
#include <cstring>

#include "net/http/curl_transfer.hpp"
#include "platform/system/xml_stream.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::android_sdk {

namespace {

std::string base_from(const char* variable, const char* shipped) {
  std::string base = shipped;
  if (const char* set = std::getenv(variable); set && *set) base = set;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool is_sha1_hex(const std::string& text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::vector<std::string> sdk_repository_bases() {
  return {base_from("HALCYRA_ANDROID_MIRROR_URL", "https://mirrors.cloud.tencent.com/AndroidSDK"),
          base_from("HALCYRA_ANDROID_REPO_URL", "https://dl.google.com/android/repository")};
}

std::optional<std::string> fetch_repository_manifest(const std::string& base,
                                                     const std::string& manifest_name) {
  net::http::CurlHandle handle;
  set_up_sdk_request(handle, base + "/" + manifest_name);
  auto result = handle.perform();
  if (result.code != CURLE_OK || result.status < 200 || result.status > 299) return std::nullopt;
  return util::to_valid_utf8(result.body);
}

std::vector<std::vector<RemoteArchive>> find_remote_packages(std::string_view manifest,
                                                             std::string_view path) {
  std::vector<std::vector<RemoteArchive>> packages;
  platform::XmlStream reader(platform::xml_pull_from(manifest));
  int package_depth = -1;  // depth of the matching <remotePackage> being read
  int archive_depth = -1;
  std::string field;       // the leaf element whose text is being gathered
  std::string text;
  bool checksum_is_sha1 = false;
  try {
    while (reader.next()) {
      auto node = reader.node();
      if (node == platform::XmlStream::Node::kElement) {
        std::string_view name = reader.name();
        if (package_depth < 0) {
          if (name == "remotePackage") {
            const std::string* attr = reader.attribute("path");
            if (attr && *attr == path && !reader.is_empty_element()) {
              package_depth = reader.depth();
              packages.emplace_back();
            }
          }
          continue;
        }
        if (archive_depth < 0) {
          if (name == "archive" && !reader.is_empty_element()) {
            archive_depth = reader.depth();
            packages.back().emplace_back();
          }
          continue;
        }
        if (name == "url" || name == "host-os" || name == "host-arch" || name == "checksum") {
          field = std::string(name);
          text.clear();
          if (name == "checksum") {
            const std::string* type = reader.attribute("type");
            checksum_is_sha1 = !type || *type == "sha1";
          }
          if (reader.is_empty_element()) field.clear();
        }
      } else if (node == platform::XmlStream::Node::kText) {
        if (!field.empty()) text += reader.text();
      } else if (node == platform::XmlStream::Node::kEnd) {
        std::string_view name = reader.name();
        if (package_depth >= 0 && name == "remotePackage" && reader.depth() == package_depth) {
          package_depth = -1;
          archive_depth = -1;
        } else if (archive_depth >= 0 && name == "archive" && reader.depth() == archive_depth) {
          archive_depth = -1;
        } else if (!field.empty() && name == field) {
          RemoteArchive& archive = packages.back().back();
          std::string value(util::trim_unicode(text));
          // The first of each kind in an archive counts (its complete form comes first).
          if (field == "url" && !archive.url) archive.url = value;
          if (field == "host-os" && !archive.host_os) archive.host_os = value;
          if (field == "host-arch" && !archive.host_arch) archive.host_arch = value;
          if (field == "checksum" && !archive.sha1 && checksum_is_sha1) {
            value = util::to_ascii_lower(value);
            if (is_sha1_hex(value)) archive.sha1 = value;
          }
          field.clear();
        }
      }
    }
  } catch (const util::Error&) {
    // A damaged manifest contributes what was read before the damage.
  }
  return packages;
}

std::optional<RemoteArchive> select_archive(const std::vector<RemoteArchive>& archives,
                                            std::string_view host_os,
                                            const std::optional<std::string>& host_arch) {
  std::optional<RemoteArchive> fallback;
  for (const auto& archive : archives) {
    if (!archive.url || archive.url->empty() || !archive.host_os || *archive.host_os != host_os)
      continue;
    if (host_arch) {
      if (archive.host_arch == host_arch) return archive;
      if (!archive.host_arch && !fallback) fallback = archive;
    } else {
      if (!archive.host_arch) return archive;
      if (!fallback) fallback = archive;
    }
  }
  return fallback;
}

std::string join_repository_url(const std::string& base, const std::string& url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return url;
  return base + "/" + url;
}

std::vector<ArchiveCandidate> fallback_candidates(const std::string& archive_name) {
  std::vector<ArchiveCandidate> out;
  for (const auto& base : sdk_repository_bases()) out.push_back({base + "/" + archive_name, {}});
  return out;
}

std::vector<ArchiveCandidate> cmdline_tools_fallback_urls() {
  return fallback_candidates("commandlinetools-linux-15859902_latest.zip");
}
std::vector<ArchiveCandidate> platform_tools_fallback_urls() {
  return fallback_candidates(std::string("platform-tools-latest-") + kHostOs + ".zip");
}
std::vector<ArchiveCandidate> emulator_fallback_urls() {
  return fallback_candidates("emulator-linux_x64-16031380.zip");
}

std::vector<ArchiveCandidate> collect_component_archive_urls(
    const std::string& package_path, const std::optional<std::string>& host_arch,
    std::vector<ArchiveCandidate> fallbacks) {
  std::vector<ArchiveCandidate> list;
  for (const auto& base : sdk_repository_bases()) {
    for (const char* name : {"repository2-3.xml", "repository2-1.xml"}) {
      auto manifest = fetch_repository_manifest(base, name);
      if (!manifest) continue;
      for (const auto& archives : find_remote_packages(*manifest, package_path))
        if (auto chosen = select_archive(archives, kHostOs, host_arch))
          list.push_back({join_repository_url(base, *chosen->url), chosen->sha1});
    }
  }
  for (auto& fallback : fallbacks) list.push_back(std::move(fallback));
  std::vector<ArchiveCandidate> out;
  for (auto& entry : list)
    if (out.empty() || out.back().url != entry.url) out.push_back(std::move(entry));
  return out;
}

}  // namespace halcyra::android_sdk
