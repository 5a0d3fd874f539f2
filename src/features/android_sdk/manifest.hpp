// The SDK repository's package manifests ("repository2-*.xml"): where they are fetched from,
// which archive of a package suits this host, and the ordered candidate list an install tries
// (manifest archives of the mirror, then of the official repository, then fixed fallbacks).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/android_sdk/download.hpp"

namespace halcyra::android_sdk {

inline constexpr const char* kHostOs = "linux";

// One <archive> of a package, values trimmed; each may be missing.
struct RemoteArchive {
  std::optional<std::string> url;
  std::optional<std::string> host_os;
  std::optional<std::string> host_arch;
  std::optional<std::string> sha1;  // lower-case hex, only a checksum of type sha1
};

// The repository bases, mirror first: HALCYRA_ANDROID_MIRROR_URL and HALCYRA_ANDROID_REPO_URL,
// else the shipped addresses; trailing slashes dropped.
std::vector<std::string> sdk_repository_bases();

// The manifest text, or nothing when it cannot be had (never an error).
std::optional<std::string> fetch_repository_manifest(const std::string& base,
                                                     const std::string& manifest_name);

// The archives of every <remotePackage> whose path attribute is exactly `path`, one list per
// package in document order. A damaged document gives what was read before the damage.
std::vector<std::vector<RemoteArchive>> find_remote_packages(std::string_view manifest,
                                                             std::string_view path);

// The archive for the host OS: with a wanted architecture an exact match wins and an archive
// without one is the fallback; without one the reverse.
std::optional<RemoteArchive> select_archive(const std::vector<RemoteArchive>& archives,
                                            std::string_view host_os,
                                            const std::optional<std::string>& host_arch);

std::string join_repository_url(const std::string& base, const std::string& url);

// Each base + "/" + name, mirror first; fallbacks carry no checksum.
std::vector<ArchiveCandidate> fallback_candidates(const std::string& archive_name);
std::vector<ArchiveCandidate> cmdline_tools_fallback_urls();
std::vector<ArchiveCandidate> platform_tools_fallback_urls();
std::vector<ArchiveCandidate> emulator_fallback_urls();

// Four manifest fetches (two per base), the chosen archives joined to their base, then the
// fallbacks; an entry equal to the one before it is dropped. Never fails.
std::vector<ArchiveCandidate> collect_component_archive_urls(
    const std::string& package_path, const std::optional<std::string>& host_arch,
    std::vector<ArchiveCandidate> fallbacks);

}  // namespace halcyra::android_sdk
