#include "features/office/stitch.hpp"

#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "features/office/files.hpp"
#include "platform/image/image_codec.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::office {

namespace {

namespace fs = std::filesystem;

// A failure text that ends the stitch.
struct Failure {
  std::string text;
};

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint64_t sum = std::uint64_t(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : std::uint32_t(sum);
}

std::string index_text(std::size_t index) {
  return std::to_string(index);
}

// Checks one chunk's size against the first chunk's width and adds its height.
void take_size(std::size_t index, std::uint32_t width, std::uint32_t height,
               std::uint32_t& common_width, std::uint32_t& total_height) {
  if (width == 0 || height == 0)
    throw Failure{"第" + index_text(index) + "块 PNG 尺寸无效: " + std::to_string(width) + "x" +
                  std::to_string(height)};
  if (index == 0)
    common_width = width;
  else if (width != common_width)
    throw Failure{"第" + index_text(index) + "块宽度不一致: " + std::to_string(width) +
                  " != " + std::to_string(common_width)};
  total_height = saturating_add(total_height, height);
}

// The parent folder of the output, created with every missing level.
void prepare_stitch_output_dir(const std::string& output) {
  fs::path path(output);
  if (!path.has_relative_path()) throw Failure{"outputPath 无效"};
  fs::path parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw Failure{"创建输出目录失败: " + util::os_error_text(ec)};
}

}  // namespace

StitchPngReply stitch_png_base64_chunks(const std::vector<std::string>& chunks) {
  try {
    if (chunks.empty()) throw Failure{"chunksBase64 不能为空"};
    // Every chunk's size from its header first, their total counted against the canvas budget
    // before any is decoded: a list of small files claiming large pictures is refused at the
    // cost of their bytes. Only then are they decoded, one at a time, their rows streamed
    // into the PNG: the pixels held are those of one chunk, never the whole canvas.
    std::vector<std::string> files;
    files.reserve(chunks.size());
    std::vector<std::uint32_t> heights;
    std::uint32_t width = 0, height = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      try {
        files.push_back(util::base64_decode(util::trim_unicode(chunks[i])));
      } catch (const util::Error& e) {
        throw Failure{"第" + index_text(i) + "块 base64 解码失败: " + e.what()};
      }
      std::optional<platform::ImageSize> size = platform::read_image_size(files.back());
      if (!size) {
        // No header this codec reads: the decoder's own text says why.
        try {
          const platform::RgbaImage image = platform::decode_image_rgba(files.back());
          size = platform::ImageSize{image.width, image.height};
        } catch (const util::Error& e) {
          throw Failure{"第" + index_text(i) + "块 PNG 解码失败: " + e.what()};
        }
      }
      take_size(i, size->width, size->height, width, height);
      heights.push_back(size->height);
      // Refused before allocating: a canvas that cannot be had must not end the process.
      if (std::uint64_t(width) * height * 4 > kMaxStitchCanvasBytes)
        throw Failure{"PNG 编码失败: the canvas of " + std::to_string(width) + "x" +
                      std::to_string(height) + " pixels is larger than 1 GiB"};
    }
    if (width == 0 || height == 0) throw Failure{"无法计算拼接尺寸"};
    std::string png;
    std::optional<platform::PngRowWriter> writer;
    try {
      writer.emplace(&png, width, height,
                     platform::PngRowFormat{.grey = false, .fast_compression = true});
      writer->write_header();
    } catch (const util::Error& e) {
      throw Failure{std::string("PNG 编码失败: ") + e.what()};
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      platform::RgbaImage image;
      try {
        image = platform::decode_image_rgba(files[i]);
      } catch (const util::Error& e) {
        throw Failure{"第" + index_text(i) + "块 PNG 解码失败: " + e.what()};
      }
      std::string().swap(files[i]);
      if (image.width != width || image.height != heights[i])
        throw Failure{"第" + index_text(i) + "块 PNG 解码失败: the picture is " +
                      std::to_string(image.width) + "x" + std::to_string(image.height) +
                      ", its header said " + std::to_string(width) + "x" +
                      std::to_string(heights[i])};
      const std::size_t row = std::size_t(width) * 4;
      try {
        for (std::uint32_t y = 0; y < image.height; ++y)
          writer->write_row(std::string_view(image.pixels).substr(y * row, row));
      } catch (const util::Error& e) {
        throw Failure{std::string("PNG 编码失败: ") + e.what()};
      }
    }
    try {
      writer->finish();
    } catch (const util::Error& e) {
      throw Failure{std::string("PNG 编码失败: ") + e.what()};
    }
    writer.reset();
    return {true, util::base64_encode(png), std::nullopt};
  } catch (const Failure& f) {
    return {false, std::nullopt, f.text};
  }
}

StitchPngFileReply stitch_png_vertical(const OfficeFileStitchPngFilesRequest& request) {
  try {
    if (request.chunk_paths.empty()) throw Failure{"chunkPaths 不能为空"};
    std::string output = office_named_path(request.output_path);
    if (output.empty()) throw Failure{"outputPath 不能为空"};
    prepare_stitch_output_dir(output);

    std::vector<std::string> paths;
    std::uint32_t width = 0, height = 0;
    for (std::size_t i = 0; i < request.chunk_paths.size(); ++i) {
      std::string path = office_named_path(request.chunk_paths[i]);
      if (path.empty()) throw Failure{"第" + index_text(i) + "个 chunkPaths 为空"};
      platform::ImageSize size;
      try {
        size = platform::read_image_file_size(path);
      } catch (const util::Error& e) {
        throw Failure{"读取第" + index_text(i) + "块 PNG 尺寸失败: " + e.what()};
      }
      take_size(i, size.width, size.height, width, height);
      paths.push_back(std::move(path));
    }
    if (width == 0 || height == 0) throw Failure{"无法计算拼接尺寸"};

    std::optional<platform::PngRowWriter> writer;
    try {
      writer.emplace(output, width, height);
    } catch (const util::Error& e) {
      throw Failure{std::string("创建输出文件失败: ") + e.what()};
    }
    try {
      writer->write_header();
    } catch (const util::Error& e) {
      throw Failure{std::string("PNG 写入 header 失败: ") + e.what()};
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      platform::RgbaImage chunk;
      try {
        chunk = platform::decode_image_file(paths[i]);
      } catch (const util::Error& e) {
        throw Failure{"解码第" + index_text(i) + "块 PNG 失败: " + e.what()};
      }
      if (chunk.width != width)
        throw Failure{"第" + index_text(i) + "块宽度不一致: " + std::to_string(chunk.width) +
                      " != " + std::to_string(width)};
      const std::size_t row = std::size_t(width) * 4;
      for (std::uint32_t y = 0; y < chunk.height; ++y) {
        try {
          writer->write_row(std::string_view(chunk.pixels).substr(y * row, row));
        } catch (const util::Error& e) {
          throw Failure{std::string("写入 PNG 数据失败: ") + e.what()};
        }
      }
    }
    try {
      writer->finish();
    } catch (const util::Error& e) {
      throw Failure{std::string("完成 PNG 写入失败: ") + e.what()};
    }
    return {true, output, std::nullopt};
  } catch (const Failure& f) {
    return {false, std::nullopt, f.text};
  }
}

}  // namespace halcyra::office
