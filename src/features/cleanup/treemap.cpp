#include "features/cleanup/treemap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "features/cleanup/classify.hpp"
#include "util/text.hpp"

namespace halcyra::cleanup {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The larger of two ratios, the other when one is NaN.
double larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

double single_aspect(double area, double shortest) {
  if (shortest <= 0 || area <= 0) return kInfinity;
  double t = area / shortest;
  if (t <= 0) return 0;
  double len = area / t;
  return std::max(0.0, larger(t / len, len / t));
}

}  // namespace

std::vector<LayoutRect> treemap_squarify(const std::vector<double>& weights, LayoutRect area) {
  std::vector<LayoutRect> out(weights.size());
  double total = -0.0;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] > 0) {
      total += weights[i];
      order.push_back(i);
    }
  }
  if (!(total > 0) || !(area.w > 0) || !(area.h > 0)) return out;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
  double scale = (area.w * area.h) / total;
  std::vector<double> areas(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) areas[k] = weights[order[k]] * scale;

  LayoutRect free = area;
  std::size_t m = 0;
  while (m < order.size()) {
    double shortest = std::isnan(free.w) ? free.h : std::min(free.w, free.h);
    double sum = areas[m];
    double worst = single_aspect(areas[m], shortest);
    std::size_t end = m + 1;  // one past the row's last item
    if (shortest <= 0) {
      for (std::size_t j = m + 1; j < order.size(); ++j) sum += areas[j];
      end = order.size();
    } else {
      for (std::size_t j = m + 1; j < order.size(); ++j) {
        double c = sum + areas[j];
        double t = c / shortest;
        double w;
        if (c <= 0) {
          w = kInfinity;
        } else if (t <= 0) {
          w = 0;
        } else {
          w = std::numeric_limits<double>::quiet_NaN();
          for (std::size_t k = m; k <= j; ++k) {
            if (!(areas[k] > 0)) continue;
            double len = areas[k] / t;
            double ratio = larger(t / len, len / t);
            w = std::isnan(w) ? ratio : larger(w, ratio);
          }
          if (std::isnan(w)) w = 0;
        }
        if (w > worst) break;
        sum = c;
        worst = w;
        end = j + 1;
      }
    }
    // A column along the left edge when the free space is at least as wide as high, else a
    // strip along the top: the same placement with the axes swapped.
    auto place = [&](double& lead, double& lead_len, double cross, double cross_len, bool column) {
      double q = sum / cross_len;
      double thick = std::isnan(q) ? lead_len : std::min(lead_len, q);
      double cursor = cross;
      for (std::size_t k = m; k < end; ++k) {
        double size = thick > 0 ? areas[k] / thick : 0;
        double room = cross + cross_len - cursor;
        size = std::max(std::isnan(size) ? room : std::min(size, room), 0.0);
        out[order[k]] = column ? LayoutRect{lead, cursor, thick, size}
                               : LayoutRect{cursor, lead, size, thick};
        cursor += size;
      }
      lead += thick;
      lead_len -= thick;
    };
    if (free.w >= free.h)
      place(free.x, free.w, free.y, free.h, true);
    else
      place(free.y, free.h, free.x, free.w, false);
    m = end;
  }
  return out;
}

namespace {

constexpr std::uint32_t kMaxTileDepth = 5;  // levels of tiles below the listed folder

struct TileContext {
  const TileOptions& options;
  std::string needle;
  std::set<std::string> shown, holds;
  const std::set<std::string>& marked;
  std::uint32_t max_depth = 1;
  std::vector<CleanupTile> out{};

  bool name_matches(const std::string& name) const {
    return util::to_ascii_lower(name).find(needle) != std::string::npos;
  }

  // Marks what the needle shows (a match and all below it) and what holds a match, children
  // before their folder, with a stack of our own: a chain of folders can be very deep.
  void collect_matches(const ScanNode& top, const std::string& top_path) {
    struct Frame {
      const ScanNode* node;
      std::size_t next;
      std::size_t path_length;  // of this node's own path
      bool matched;             // it or a folder above it matches
      bool any;                 // something below it matches
    };
    std::string path = top_path;
    std::vector<Frame> stack{{&top, 0, path.size(), name_matches(top.name), false}};
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next < frame.node->children.size()) {
        const ScanNode& child = frame.node->children[frame.next++];
        path.resize(frame.path_length);
        if (path.empty() || path.back() != '/') path += '/';  // as join_path, in place
        path += child.name;
        bool matched = frame.matched || name_matches(child.name);
        stack.push_back({&child, 0, path.size(), matched, false});
        continue;
      }
      path.resize(frame.path_length);
      bool counts = frame.matched || frame.any;
      // Only paths the layout can reach are kept: tiles go at most five levels down.
      if (stack.size() <= kMaxTileDepth + 1) {
        if (frame.matched)
          shown.insert(path);
        else if (frame.any)
          holds.insert(path);
      }
      stack.pop_back();
      if (counts && !stack.empty()) stack.back().any = true;
    }
  }

  std::uint32_t age_bucket(std::int64_t modified) const {
    if (modified <= 0) return 4;
    std::int64_t age = options.now - modified;
    if (age < 691200) return 0;
    if (age < 2678400) return 1;
    if (age < 15811200) return 2;
    if (age < 31622400) return 3;
    return 4;
  }

  std::string filter_state(const std::string& path) const {
    if (needle.empty() || shown.count(path)) return "shown";
    return holds.count(path) ? "holds" : "out";
  }

  void add_tile(CleanupTile tile, const LayoutRect& inner, std::uint32_t level, double header) {
    tile.x = inner.x / 1000;
    tile.y = inner.y / 640;
    tile.w = inner.w / 1000;
    tile.h = inner.h / 640;
    tile.depth = level;
    tile.headerH = header / 640;
    tile.ageBucket = age_bucket(tile.modified);
    tile.filtered = filter_state(tile.path);
    out.push_back(std::move(tile));
  }

  void layout(const ScanNode& node, const std::string& path, LayoutRect r, std::uint32_t level,
              bool inherited_mark) {
    if (r.w <= 6 || r.h <= 6) return;
    bool isolating = options.isolate && !needle.empty();
    bool by_files = options.metric == "files";
    std::vector<const ScanNode*> candidates;
    std::vector<std::string> candidate_paths;
    for (const auto& child : node.children) {
      std::string child_path = join_path(path, child.name);
      if (isolating && !shown.count(child_path) && !holds.count(child_path)) continue;
      candidates.push_back(&child);
      candidate_paths.push_back(std::move(child_path));
    }
    auto weight = [&](const ScanNode* n) {
      return static_cast<double>(by_files ? n->files : n->bytes);
    };
    std::vector<double> weights;
    std::vector<std::size_t> items;  // candidate index per child item
    std::size_t head = std::min<std::size_t>(candidates.size(), 64);
    for (std::size_t i = 0; i < head; ++i) {
      double w = weight(candidates[i]);
      if (w == 0) continue;
      weights.push_back(w);
      items.push_back(i);
    }
    double rest_weight = 0;
    std::uint64_t rest_bytes = 0, rest_files = 0;
    for (std::size_t i = head; i < candidates.size(); ++i) {
      rest_weight += weight(candidates[i]);
      rest_bytes += candidates[i]->bytes;
      rest_files += candidates[i]->files;
    }
    if (!isolating) {
      if (!by_files) rest_weight += static_cast<double>(node.own_bytes);
      rest_bytes += node.own_bytes;
    }
    bool has_rest = rest_weight > 0;
    if (has_rest) weights.push_back(rest_weight);
    if (weights.empty()) return;
    std::vector<LayoutRect> rects = treemap_squarify(weights, r);
    double pad = level == 0 ? 3.0 : 1.2;
    double header_height = level == 0 ? 20.0 : 15.0;
    for (std::size_t k = 0; k < weights.size(); ++k) {
      const LayoutRect& rect = rects[k];
      LayoutRect inner{rect.x + pad, rect.y + pad, std::max(rect.w - 2 * pad, 0.0),
                       std::max(rect.h - 2 * pad, 0.0)};
      if (inner.w < 6 || inner.h < 6) continue;
      if (k == items.size()) {  // the remainder
        CleanupTile tile;
        tile.name = "其余文件";
        tile.path = path;
        tile.bytes = rest_bytes;
        tile.files = rest_files;
        tile.category = category_text(node.category);
        tile.reclaim = node.reclaim != Reclaim::None;
        tile.marked = inherited_mark;
        tile.synthetic = true;
        add_tile(std::move(tile), inner, level, 0);
        continue;
      }
      const ScanNode& child = *candidates[items[k]];
      const std::string& child_path = candidate_paths[items[k]];
      bool marked_here = inherited_mark || (!marked.empty() && marked.count(child_path));
      double header = 0;
      if (child.is_dir && level + 1 < max_depth && !child.children.empty() && inner.w >= 44 &&
          inner.h - header_height >= 18)
        header = header_height;
      CleanupTile tile;
      tile.name = child.name;
      tile.path = child_path;
      tile.bytes = child.bytes;
      tile.files = child.files;
      tile.modified = static_cast<std::int64_t>(child.modified);
      tile.category = category_text(child.category);
      tile.reclaim = child.reclaim != Reclaim::None;
      tile.isDir = child.is_dir;
      tile.marked = marked_here;
      add_tile(std::move(tile), inner, level, header);
      if (header > 0)
        layout(child, child_path, {inner.x, inner.y + header, inner.w, inner.h - header},
               level + 1, marked_here);
    }
  }
};

}  // namespace

std::vector<CleanupTile> build_directory_tiles(const ScanNode& node, const std::string& path,
                                               const TileOptions& options,
                                               const std::set<std::string>& marked) {
  TileContext context{options, util::to_ascii_lower(util::trim_unicode(options.needle)), {}, {},
                      marked};
  if (!context.needle.empty()) context.collect_matches(node, path);
  context.max_depth = options.depth == 0 ? 1 : std::min(options.depth, kMaxTileDepth);
  context.layout(node, path, {0, 0, 1000, 640}, 0, false);
  return std::move(context.out);
}

}  // namespace halcyra::cleanup
