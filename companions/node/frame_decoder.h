// Browser frames arrive as base64 PNG; the view needs premultiplied 32-bit
// BGRA rows, top row first, as a layered window takes them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace node {

struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // premultiplied BGRA, width * height
};

bool Base64Decode(std::string_view text, std::vector<uint8_t>* out);
// How a PNG's colours relate to its alpha.
enum class PngAlpha {
  Straight,       // as PNG defines it: screenshots
  Premultiplied,  // the browser's screencast frames carry premultiplied values
};

// Decodes with WIC; COM must be initialised on the calling thread.
bool DecodePng(const std::vector<uint8_t>& png, PngAlpha alpha, Frame* frame);

}  // namespace node
