#include "features/rpa_triggers/screen_match.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "app/out_of_memory.hpp"
#include "platform/image/resize.hpp"
#include "platform/desktop/screen_capture.hpp"
#include "platform/desktop/x_input.hpp"
#include "util/error.hpp"
#include "util/huge_pages.hpp"
#include "util/text.hpp"
#include "util/parallel.hpp"

namespace halcyra::rpa_triggers {

namespace {

constexpr std::uint32_t kLongestSide = 1280;
constexpr std::uint64_t kStrideAbove = 1'000'000;
constexpr int kOpaque = 16;

const std::uint8_t* bytes_of(const platform::RgbaImage& image) {
  return reinterpret_cast<const std::uint8_t*>(image.pixels.data());
}

// The image at another size with the triangle filter; with_alpha resamples alpha like the
// colours (the template's), else it is 255 (the screen's is never read).
platform::RgbaImage resized(const platform::RgbaImage& image, std::uint32_t width,
                            std::uint32_t height, bool with_alpha, unsigned threads = 1) {
  const platform::PixelsView source{bytes_of(image), std::size_t{image.width} * 4, image.width,
                                    image.height};
  platform::RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 4);
  auto* o = reinterpret_cast<std::uint8_t*>(out.pixels.data());
  platform::resample_pixels(source, width, height, platform::PixelOrder::rgbx,
                            platform::ResampleLayout::rgba, o, threads);
  if (!with_alpha) return out;
  std::string alpha(image.pixels.size(), '\0');
  for (std::size_t i = 3; i < alpha.size(); i += 4) alpha[i - 3] = image.pixels[i];
  std::vector<std::uint8_t> scaled(std::size_t{width} * height * 3);
  platform::resample_pixels({reinterpret_cast<const std::uint8_t*>(alpha.data()), source.stride,
                             image.width, image.height},
                            width, height, platform::PixelOrder::rgbx,
                            platform::ResampleLayout::rgb, scaled.data());
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) o[4 * i + 3] = scaled[3 * i];
  return out;
}

float limited(float confidence) {
  if (!(confidence >= 0.5f)) return 0.5f;
  return std::min(confidence, 1.0f);
}

// The images a search works on: scaled when the screen's longer side passes 1280.
struct Prepared {
  const platform::RgbaImage* screen = nullptr;
  const platform::RgbaImage* templ = nullptr;
  platform::RgbaImage scaled_screen, scaled_templ;
  float scale = 1.0f;
  std::uint32_t step = 1;
  bool fits = false;
};

void prepare(Prepared& p, const platform::RgbaImage& screen, const platform::RgbaImage& templ) {
  p.screen = &screen;
  p.templ = &templ;
  if (templ.width == 0 || templ.height == 0 || templ.width > screen.width ||
      templ.height > screen.height)
    return;
  p.fits = true;
  const std::uint32_t longest = std::max(screen.width, screen.height);
  if (longest > kLongestSide) {
    p.scale = static_cast<float>(kLongestSide) / static_cast<float>(longest);
    auto side = [&](std::uint32_t v) {
      return static_cast<std::uint32_t>(static_cast<float>(v) * p.scale);
    };
    // The screen is scaled on four threads: a search waits on it.
    p.scaled_screen = resized(screen, side(screen.width), side(screen.height), false, 4);
    p.scaled_templ = resized(templ, std::max<std::uint32_t>(side(templ.width), 1),
                             std::max<std::uint32_t>(side(templ.height), 1), true);
    p.screen = &p.scaled_screen;
    p.templ = &p.scaled_templ;
    if (p.templ->width > p.screen->width || p.templ->height > p.screen->height) p.fits = false;
  }
  if (std::uint64_t{p.screen->width} * p.screen->height > kStrideAbove) p.step = 2;
}

ScreenTemplateMatch decide(const Prepared& p, float best, std::uint32_t bx, std::uint32_t by,
                           float confidence) {
  ScreenTemplateMatch match;
  match.found = best >= limited(confidence);
  const float back = 1.0f / p.scale;
  match.x = static_cast<std::int32_t>(static_cast<float>(bx) * back);
  match.y = static_cast<std::int32_t>(static_cast<float>(by) * back);
  return match;
}

// The plain score of one position.
float plain_score(const platform::RgbaImage& screen, const platform::RgbaImage& templ,
                  std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* s = bytes_of(screen);
  const std::uint8_t* t = bytes_of(templ);
  double st = 0, ss = 0, stt = 0, sss = 0, sts = 0;
  std::uint64_t n = 0;
  for (std::uint32_t j = 0; j < templ.height; ++j) {
    for (std::uint32_t i = 0; i < templ.width; ++i) {
      const std::uint8_t* tp = t + (std::size_t{j} * templ.width + i) * 4;
      if (tp[3] < kOpaque) continue;
      const std::uint8_t* sp = s + (std::size_t{y + j} * screen.width + x + i) * 4;
      const double tg = (tp[0] + tp[1] + tp[2]) / 3.0;
      const double sg = (sp[0] + sp[1] + sp[2]) / 3.0;
      ++n;
      st += tg;
      ss += sg;
      stt += tg * tg;
      sss += sg * sg;
      sts += tg * sg;
    }
  }
  if (n < 8) return -1.0f;
  const double count = static_cast<double>(n);
  const double mt = st / count, ms = ss / count;
  const double vt = stt / count - mt * mt, vs = sss / count - ms * ms;
  if (vt <= 1e-6 || vs <= 1e-6) return -1.0f;
  return static_cast<float>((sts / count - mt * ms) / (std::sqrt(vt) * std::sqrt(vs)));
}

// ---- the exact fast scan ----------------------------------------------------------------

// Grey values times three (R + G + B), 16 bits each.
struct Greys {
  std::uint32_t width = 0, height = 0;
  std::size_t stride = 0;  // values per row, padded for whole vector reads
  std::vector<std::int16_t> values;
};

Greys greys_of(const platform::RgbaImage& image, std::size_t padded_width, bool opaque_only) {
  Greys g;
  g.width = image.width;
  g.height = image.height;
  g.stride = padded_width;
  g.values.assign(g.stride * image.height + 32, 0);
  const std::uint8_t* p = bytes_of(image);
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x, p += 4)
      if (!opaque_only || p[3] >= kOpaque)
        g.values[y * g.stride + x] = static_cast<std::int16_t>(p[0] + p[1] + p[2]);
  return g;
}

struct Run {
  std::uint32_t row, first, end;  // template pixels [first, end) of the row are opaque
};

// The cross term Σ t·s of kLineBlock neighbouring positions at once: for each pair of template
// values (broadcast), the screen row under the block is multiplied pairwise into 32-bit lanes
// (even positions from one load, odd ones from the next), so the template is read once per
// block rather than once per position and no lane is summed across. A lane gains at most
// 2 · 765² per pair, so the lanes are widened to 64 bits every `flush` rows.
constexpr std::uint32_t kLineBlock = 32;
constexpr std::size_t kScreenPad = 64;  // values read past a screen row's end

struct CrossInput {
  const std::int16_t* templ;  // rows of `pairs` pairs, padded with zeros
  std::size_t templ_stride;
  std::uint32_t rows, pairs, flush;
  const std::int16_t* screen;  // at the block's first position
  std::size_t screen_stride;
};

using CrossFn = void (*)(const CrossInput& in, std::int64_t* out);

void cross_block_plain(const CrossInput& in, std::int64_t* out) {
  for (std::uint32_t k = 0; k < kLineBlock; ++k) {
    std::int64_t sum = 0;
    for (std::uint32_t j = 0; j < in.rows; ++j) {
      const std::int16_t* tr = in.templ + j * in.templ_stride;
      const std::int16_t* sr = in.screen + j * in.screen_stride + k;
      std::int64_t row = 0;
      for (std::uint32_t i = 0; i < 2 * in.pairs; ++i) row += std::int64_t{tr[i]} * sr[i];
      sum += row;
    }
    out[k] = sum;
  }
}

#if defined(__SSE2__)
__attribute__((target("avx2"))) void cross_block_avx2(const CrossInput& in, std::int64_t* out) {
  __m256i wide[8];
  for (auto& w : wide) w = _mm256_setzero_si256();
  // acc[0], acc[2]: even positions 0..14 and 16..30; acc[1], acc[3]: the odd ones.
  __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
  for (std::uint32_t first = 0; first < in.rows; first += in.flush) {
    const std::uint32_t last = std::min(in.rows, first + in.flush);
    for (std::uint32_t j = first; j < last; ++j) {
      const std::int16_t* tr = in.templ + j * in.templ_stride;
      const std::int16_t* sr = in.screen + j * in.screen_stride;
      for (std::uint32_t p = 0; p < in.pairs; ++p) {
        std::int32_t pair;
        std::memcpy(&pair, tr + 2 * p, 4);
        const __m256i t = _mm256_set1_epi32(pair);
        const auto* at = reinterpret_cast<const __m256i*>(sr + 2 * p);
        const auto* next = reinterpret_cast<const __m256i*>(sr + 2 * p + 1);
        acc[0] = _mm256_add_epi32(acc[0], _mm256_madd_epi16(_mm256_loadu_si256(at), t));
        acc[1] = _mm256_add_epi32(acc[1], _mm256_madd_epi16(_mm256_loadu_si256(next), t));
        acc[2] = _mm256_add_epi32(acc[2], _mm256_madd_epi16(_mm256_loadu_si256(at + 1), t));
        acc[3] = _mm256_add_epi32(acc[3], _mm256_madd_epi16(_mm256_loadu_si256(next + 1), t));
      }
    }
    for (int a = 0; a < 4; ++a) {
      const __m128i low = _mm256_castsi256_si128(acc[a]);
      const __m128i high = _mm256_extracti128_si256(acc[a], 1);
      wide[2 * a] = _mm256_add_epi64(wide[2 * a], _mm256_cvtepi32_epi64(low));
      wide[2 * a + 1] = _mm256_add_epi64(wide[2 * a + 1], _mm256_cvtepi32_epi64(high));
      acc[a] = _mm256_setzero_si256();
    }
  }
  // wide[2a] holds lanes 0..3 of acc[a], wide[2a+1] lanes 4..7; lane k of an even accumulator
  // is position 2k (plus 16 for acc[2]), of an odd one 2k + 1.
  alignas(32) std::int64_t lanes[4][8];
  for (int a = 0; a < 4; ++a) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[a]), wide[2 * a]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[a] + 4), wide[2 * a + 1]);
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = lanes[0][k];
    out[2 * k + 1] = lanes[1][k];
    out[16 + 2 * k] = lanes[2][k];
    out[17 + 2 * k] = lanes[3][k];
  }
}
#endif

CrossFn pick_cross() {
#if defined(__SSE2__)
  if (__builtin_cpu_supports("avx2")) return cross_block_avx2;
#endif
  return cross_block_plain;
}

constexpr double kFlat = -2.0;  // a position the plain scan scores -1 for flatness
// Positions whose exact score is this close to the best are scored again the plain way.
constexpr double kReach = 1e-6;

struct Candidate {
  double score;
  std::uint32_t ly, lx;
};

// A buffer of many megabytes, its room asked for in huge pages before it is zero-filled.
template <class T>
void large_buffer(std::vector<T>& buffer, std::size_t count) {
  buffer.reserve(count);
  util::advise_huge_pages(buffer.data(), count * sizeof(T));
  buffer.resize(count);
}

struct Best {
  float score = -1.0f;
  std::uint32_t x = 0, y = 0;
};

Best fast_scan(const platform::RgbaImage& screen, const platform::RgbaImage& templ,
               std::uint32_t step) {
  const std::uint32_t pairs = (templ.width + 1) / 2;
  const Greys t = greys_of(templ, std::size_t{pairs} * 2, true);
  const Greys s = greys_of(screen, screen.width + kScreenPad, false);
  std::vector<Run> runs;
  std::int64_t a = 0, b = 0, n = 0;
  const std::uint8_t* tp = bytes_of(templ);
  for (std::uint32_t j = 0; j < templ.height; ++j) {
    for (std::uint32_t i = 0; i < templ.width; ++i) {
      if (tp[(std::size_t{j} * templ.width + i) * 4 + 3] < kOpaque) continue;
      if (!runs.empty() && runs.back().row == j && runs.back().end == i) ++runs.back().end;
      else runs.push_back({j, i, i + 1});
      const std::int64_t g = t.values[j * t.stride + i];
      a += g;
      b += g * g;
      ++n;
    }
  }
  Best best;
  if (n < 8) return best;
  const double nn = static_cast<double>(n);
  const std::int64_t t_spread = n * b - a * a;  // 9 n² times the template's variance
  if (static_cast<double>(t_spread) / (9.0 * nn * nn) <= 1e-6) return best;

  // Window sums of the screen's values and squares. The screen is at most 1280 on a side, so
  // a row's sums fit 32 bits (at most 1280 · 765²) and so does a whole picture's sum of values
  // (1280² · 765); only the summed squares of a picture need 64.
  const std::uint32_t W = screen.width, H = screen.height;
  const std::size_t row_room = std::size_t{W} + 1;
  bool full = runs.size() == templ.height;
  for (const Run& r : runs) full = full && r.first == 0 && r.end == templ.width;
  // A template opaque throughout: the window sums from summed-area tables, four reads a
  // position; otherwise per-row prefix sums over the template's opaque runs.
  std::vector<std::int32_t> p1, p2, q1;
  std::vector<std::int64_t> q2;
  if (full) {
    large_buffer(q1, row_room * (H + 1));
    large_buffer(q2, row_room * (H + 1));
    for (std::uint32_t y = 0; y < H; ++y) {
      std::int32_t r1 = 0;
      std::int64_t r2 = 0;
      const std::int16_t* g = s.values.data() + y * s.stride;
      std::int32_t* o1 = q1.data() + (y + 1) * row_room;
      std::int64_t* o2 = q2.data() + (y + 1) * row_room;
      const std::int32_t* a1 = o1 - row_room;
      const std::int64_t* a2 = o2 - row_room;
      for (std::uint32_t x = 0; x < W; ++x) {
        r1 += g[x];
        r2 += std::int32_t{g[x]} * g[x];
        o1[x + 1] = a1[x + 1] + r1;
        o2[x + 1] = a2[x + 1] + r2;
      }
    }
  } else {
    large_buffer(p1, row_room * H);
    large_buffer(p2, row_room * H);
    for (std::uint32_t y = 0; y < H; ++y) {
      std::int32_t r1 = 0, r2 = 0;
      const std::int16_t* g = s.values.data() + y * s.stride;
      std::int32_t* o1 = p1.data() + y * row_room;
      std::int32_t* o2 = p2.data() + y * row_room;
      for (std::uint32_t x = 0; x < W; ++x) {
        r1 += g[x];
        r2 += std::int32_t{g[x]} * g[x];
        o1[x + 1] = r1;
        o2[x + 1] = r2;
      }
    }
  }
  const std::size_t down = std::size_t{templ.height} * row_room;
  const std::uint32_t columns = (W - templ.width) / step + 1;
  const std::uint32_t lines = (H - templ.height) / step + 1;
  const CrossFn cross = pick_cross();
  // Rows summed in 32 bits before widening: a lane takes 2 · 765² per pair of a row.
  const std::uint32_t flush = static_cast<std::uint32_t>(std::max<std::uint64_t>(
      1, 0x7fffffffULL / (std::uint64_t{pairs} * 2 * 765 * 765)));
  // The cross terms of every position of a line, kLineBlock at a time; with a stride of two
  // the odd positions are computed too and left unused.
  const std::uint32_t span = (columns - 1) * step + 1;
  const std::uint32_t blocks_per_line = (span + kLineBlock - 1) / kLineBlock;
  // Each share keeps its best exact score and the positions that came within reach of its best
  // so far; the positions within reach of the overall best are among them.
  struct Share {
    double top = kFlat;
    std::vector<Candidate> near;
    std::vector<std::int64_t> cross_terms;  // one line's, reused
  };
  auto scan_lines = [&](std::uint32_t from, std::uint32_t to, Share& share) {
    std::vector<std::int64_t>& cross_terms = share.cross_terms;
    cross_terms.resize(std::size_t{blocks_per_line} * kLineBlock);
    for (std::uint32_t ly = from; ly < to; ++ly) {
      const std::uint32_t y = ly * step;
      for (std::uint32_t b = 0; b < blocks_per_line; ++b) {
        const CrossInput in{t.values.data(), t.stride, templ.height, pairs, flush,
                            s.values.data() + y * s.stride + b * kLineBlock, s.stride};
        cross(in, cross_terms.data() + std::size_t{b} * kLineBlock);
      }
      for (std::uint32_t lx = 0; lx < columns; ++lx) {
        const std::uint32_t x = lx * step;
        std::int64_t c = 0, d = 0;
        if (full) {
          const std::size_t top = std::size_t{y} * row_room + x, wide = templ.width;
          c = std::int64_t{q1[top + down + wide]} - q1[top + wide] - q1[top + down] + q1[top];
          d = q2[top + down + wide] - q2[top + wide] - q2[top + down] + q2[top];
        } else {
          for (const Run& r : runs) {
            const std::size_t base = std::size_t{y + r.row} * row_room + x;
            c += p1[base + r.end] - p1[base + r.first];
            d += p2[base + r.end] - p2[base + r.first];
          }
        }
        const std::int64_t s_spread = n * d - c * c;
        if (!(static_cast<double>(s_spread) / (9.0 * nn * nn) > 1e-6)) continue;
        const std::int64_t e = cross_terms[x];
        const double score =
            static_cast<double>(n * e - a * c) /
            std::sqrt(static_cast<double>(t_spread) * static_cast<double>(s_spread));
        if (score < share.top - kReach) continue;
        share.top = std::max(share.top, score);
        share.near.push_back({score, ly, lx});
        if (share.near.size() >= 4096) {
          // Drop what fell out of reach, so a long climb keeps the list short.
          std::erase_if(share.near,
                        [&](const Candidate& k) { return k.score < share.top - kReach; });
        }
      }
    }
  };
  const std::uint32_t workers =
      std::clamp<std::uint32_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<Share> shares(workers);
  if (workers == 1 || std::uint64_t{lines} * columns * runs.size() < 200'000) {
    scan_lines(0, lines, shares[0]);
  } else {
    // Bands of lines taken in turn from a common counter, the calling thread among the takers:
    // a thread the system starts late takes fewer, and the search does not wait for it.
    constexpr std::uint32_t kBand = 8;
    std::atomic<std::uint32_t> next{0};
    auto take_bands = [&](Share& share) {
      for (std::uint32_t from = next.fetch_add(kBand); from < lines; from = next.fetch_add(kBand))
        scan_lines(from, std::min(lines, from + kBand), share);
    };
    util::run_on_threads(workers, [&](unsigned w) { take_bands(shares[w]); });
  }
  // The exact best, then the plain scores of every position within reach of it, in scan
  // order: the plain scan's rounding and tie rule decide among them.
  double top = kFlat;
  for (const Share& share : shares) top = std::max(top, share.top);
  if (top == kFlat) return best;
  std::vector<Candidate> near;
  for (const Share& share : shares)
    for (const Candidate& k : share.near)
      if (k.score >= top - kReach) near.push_back(k);
  std::sort(near.begin(), near.end(), [](const Candidate& l, const Candidate& r) {
    return l.ly != r.ly ? l.ly < r.ly : l.lx < r.lx;
  });
  for (const Candidate& k : near) {
    const float plain = plain_score(screen, templ, k.lx * step, k.ly * step);
    if (plain > best.score) best = {plain, k.lx * step, k.ly * step};
  }
  return best;
}

Best plain_scan(const platform::RgbaImage& screen, const platform::RgbaImage& templ,
                std::uint32_t step) {
  Best best;
  for (std::uint32_t y = 0; y + templ.height <= screen.height; y += step)
    for (std::uint32_t x = 0; x + templ.width <= screen.width; x += step) {
      const float score = plain_score(screen, templ, x, y);
      if (score > best.score) best = {score, x, y};
    }
  return best;
}

template <class Scan>
ScreenTemplateMatch search(const platform::RgbaImage& screen, const platform::RgbaImage& templ,
                           float confidence, Scan&& scan) {
  ScreenTemplateMatch match;
  Prepared p;
  prepare(p, screen, templ);
  if (p.fits) {
    Best best = scan(*p.screen, *p.templ, p.step);
    match = decide(p, best.score, best.x, best.y, confidence);
  }
  match.width = templ.width;
  match.height = templ.height;
  return match;
}

ScreenPoint centre(const ScreenTemplateMatch& m) {
  return {m.x + static_cast<std::int32_t>(m.width / 2),
          m.y + static_cast<std::int32_t>(m.height / 2)};
}

// Mouse work through XTest, its failures in the mouse texts.
template <class F>
void with_mouse(F&& work) {
  try {
    platform::XInputSynth input;
    work(input);
  } catch (const std::exception& e) {
    throw util::Error(std::string("鼠标操作失败: ") + app::failure_text(e));
  }
}

platform::PointerButton button_of(const std::string& name) {
  const std::string lower = util::to_ascii_lower(name);
  if (lower == "middle") return platform::PointerButton::middle;
  if (lower == "right") return platform::PointerButton::right;
  return platform::PointerButton::left;
}

ScreenTemplateMatch found_or_fail(const std::filesystem::path& templ, float confidence) {
  ScreenTemplateMatch m = screen_template_search(templ, confidence);
  if (!m.found) throw util::Error("屏幕上未找到模板图像");
  return m;
}

}  // namespace

ScreenTemplateMatch match_template(const platform::RgbaImage& screen,
                                   const platform::RgbaImage& templ, float confidence) {
  return search(screen, templ, confidence, fast_scan);
}

ScreenTemplateMatch match_template_plain(const platform::RgbaImage& screen,
                                         const platform::RgbaImage& templ, float confidence) {
  return search(screen, templ, confidence, plain_scan);
}

platform::RgbaImage capture_primary_screen(ScreenPoint* origin) {
  try {
    platform::X11Screen screen;
    auto monitors = screen.monitors();
    if (monitors.empty()) throw util::Error("no monitor");
    platform::ScreenMonitor chosen = monitors.front();
    for (const auto& m : monitors)
      if (m.primary) {
        chosen = m;
        break;
      }
    platform::ScreenPixels pixels = screen.grab(chosen.x, chosen.y, chosen.width, chosen.height);
    platform::RgbaImage out;
    out.width = pixels.width;
    out.height = pixels.height;
    out.pixels.resize(std::size_t{pixels.width} * pixels.height * 4);
    platform::resample_pixels({pixels.data, pixels.stride, pixels.width, pixels.height},
                              pixels.width, pixels.height, platform::PixelOrder::bgrx,
                              platform::ResampleLayout::rgba,
                              reinterpret_cast<std::uint8_t*>(out.pixels.data()));
    if (origin) *origin = {chosen.x, chosen.y};
    return out;
  } catch (const std::exception& e) {
    throw util::Error(std::string("截屏失败: ") + app::failure_text(e));
  }
}

ScreenTemplateMatch screen_template_search(const std::filesystem::path& templ, float confidence) {
  ScreenPoint origin;
  platform::RgbaImage screen = capture_primary_screen(&origin);
  platform::RgbaImage image;
  try {
    image = platform::decode_image_file(templ);
  } catch (const std::exception& e) {
    throw util::Error(std::string("读取模板图失败: ") + app::failure_text(e));
  }
  ScreenTemplateMatch m = match_template(screen, image, confidence);
  if (m.found) {
    m.x += origin.x;
    m.y += origin.y;
  }
  return m;
}

ScreenTemplateMatch wait_for_template(const std::filesystem::path& templ, float confidence,
                                      std::uint64_t timeout_ms, std::uint64_t interval_ms) {
  const auto timeout = std::chrono::milliseconds(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(timeout_ms, std::uint64_t{1} << 40)));
  const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(
      50, std::min<std::uint64_t>(interval_ms, std::uint64_t{1} << 40)));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ScreenTemplateMatch m = screen_template_search(templ, confidence);
    if (m.found) return m;
    if (std::chrono::steady_clock::now() >= deadline)
      throw util::Error("等待图像超时：屏幕上未找到模板");
    std::this_thread::sleep_for(interval);
  }
}

ScreenPoint mouse_on_template(const std::filesystem::path& templ, float confidence,
                              const std::string& button, std::uint32_t count) {
  ScreenPoint at = centre(found_or_fail(templ, confidence));
  mouse_click(at.x, at.y, button, count);
  return at;
}

ScreenPoint hover_template(const std::filesystem::path& templ, float confidence) {
  ScreenPoint at = centre(found_or_fail(templ, confidence));
  move_cursor(at.x, at.y);
  return at;
}

ScreenPoint drag_template(const std::filesystem::path& templ, float confidence, std::int32_t x,
                          std::int32_t y) {
  ScreenPoint at = centre(found_or_fail(templ, confidence));
  mouse_drag(at.x, at.y, x, y);
  return at;
}

void move_cursor(std::int32_t x, std::int32_t y) {
  with_mouse([&](platform::XInputSynth& input) { input.move_to(x, y); });
}

void mouse_click(std::int32_t x, std::int32_t y, const std::string& button, std::uint32_t count) {
  const platform::PointerButton which = button_of(button);
  with_mouse([&](platform::XInputSynth& input) {
    input.move_to(x, y);
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(count, 1); ++i) {
      input.button(which, true);
      input.button(which, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

void mouse_drag(std::int32_t x, std::int32_t y, std::int32_t end_x, std::int32_t end_y) {
  with_mouse([&](platform::XInputSynth& input) {
    input.move_to(x, y);
    input.button(platform::PointerButton::left, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    input.move_to(end_x, end_y);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    input.button(platform::PointerButton::left, false);
  });
}

void mouse_wheel(std::int32_t delta, bool horizontal) {
  // XTest's notches count toward the user; a positive delta scrolls away from the user, or
  // to the right on the sideways wheel.
  with_mouse([&](platform::XInputSynth& input) {
    if (horizontal) input.scroll_sideways(delta);
    else input.scroll(-delta);
  });
}

}  // namespace halcyra::rpa_triggers
