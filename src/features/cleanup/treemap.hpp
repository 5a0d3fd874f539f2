// The squarified treemap layout and the nested tiles of one folder of the scan.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "features/cleanup/scan_tree.hpp"
#include "json/record.hpp"

namespace halcyra::cleanup {

struct LayoutRect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const LayoutRect&) const = default;
};

// Rectangles with areas proportional to the weights, element i for weight i; weights that
// are not positive get the all-zero rectangle.
std::vector<LayoutRect> treemap_squarify(const std::vector<double>& weights, LayoutRect area);

struct CleanupTile {
  std::string name;
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::int64_t modified = 0;
  double x = 0, y = 0, w = 0, h = 0;
  std::uint32_t depth = 0;
  double headerH = 0;
  std::string category;
  bool reclaim = false;
  bool isDir = false;
  bool marked = false;
  bool synthetic = false;
  std::uint32_t ageBucket = 0;
  std::string filtered;
};

struct TileOptions {
  std::uint32_t depth = 3;
  std::string metric = "bytes";
  std::string needle;
  bool isolate = false;
  std::int64_t now = 0;  // seconds since 1970
};

// node: the listed folder at path.
std::vector<CleanupTile> build_directory_tiles(const ScanNode& node, const std::string& path,
                                               const TileOptions& options,
                                               const std::set<std::string>& marked);

}  // namespace halcyra::cleanup

HALCYRA_RECORD(halcyra::cleanup::CleanupTile, "CleanupTile", field("name", &T::name),
               field("path", &T::path), field("bytes", &T::bytes), field("files", &T::files),
               field("modified", &T::modified), field("x", &T::x), field("y", &T::y),
               field("w", &T::w), field("h", &T::h), field("depth", &T::depth),
               field("headerH", &T::headerH), field("category", &T::category),
               field("reclaim", &T::reclaim), field("isDir", &T::isDir),
               field("marked", &T::marked), field("synthetic", &T::synthetic),
               field("ageBucket", &T::ageBucket), field("filtered", &T::filtered));
