// Test images shared by the image tests: interleaved 8-bit images, a
// seeded photo-like one, and binary PGM / PPM files written and read.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quarn::test {

// An interleaved 8-bit image.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;
  std::vector<uint8_t> pixels;

  size_t RowSize() const { return static_cast<size_t>(width) * static_cast<size_t>(components); }
  const uint8_t* Row(uint32_t y) const { return pixels.data() + y * RowSize(); }
};

// Smooth gradients, a few soft shapes and mild noise: compresses like a
// photograph, so the quality settings behave as they would on one.
inline Image PhotoLike(uint32_t width, uint32_t height, int components, uint32_t seed = 7,
                       int noiseLevel = 3) {
  Image img{width, height, components, {}};
  img.pixels.resize(img.RowSize() * height);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-noiseLevel, noiseLevel);
  const double cx = width * 0.4, cy = height * 0.55, r = 0.3 * std::min(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double dx = x - cx, dy = y - cy;
      const bool inside = dx * dx + dy * dy < r * r;
      for (int c = 0; c < components; ++c) {
        double v = 40 + 150.0 * (c % 2 ? x : y) / std::max<uint32_t>(1, (c % 2 ? width : height));
        v += 30 * std::sin((x + 13.0 * c) / 9.0) * std::cos(y / 11.0);
        if (inside) v = 255 - v * 0.6;
        v += noise(rng);
        img.pixels[y * img.RowSize() + x * components + c] =
            static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return img;
}

// Binary PGM / PPM.
inline std::vector<uint8_t> ToPnm(const Image& img) {
  const std::string header = std::string(img.components == 1 ? "P5" : "P6") + "\n" +
                             std::to_string(img.width) + " " + std::to_string(img.height) +
                             "\n255\n";
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), img.pixels.begin(), img.pixels.end());
  return out;
}

// Reads a binary PGM or PPM of up to 16 bits per sample; samples as read.
struct Pnm {
  uint32_t width = 0, height = 0, maxValue = 0;
  int components = 0;
  std::vector<uint32_t> samples;
};

inline std::optional<Pnm> ReadPnm(const std::vector<uint8_t>& bytes) {
  // Magic, width, height, maximum, each after white space or comments, then
  // one white space character and the samples.
  size_t pos = 0;
  auto token = [&]() -> std::string {
    for (;;) {
      while (pos < bytes.size() && std::isspace(bytes[pos])) ++pos;
      if (pos < bytes.size() && bytes[pos] == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
        continue;
      }
      break;
    }
    std::string t;
    while (pos < bytes.size() && !std::isspace(bytes[pos]) && t.size() < 16)
      t += char(bytes[pos++]);
    return t;
  };
  const std::string kind = token();
  Pnm p;
  try {
    p.width = uint32_t(std::stoul(token()));
    p.height = uint32_t(std::stoul(token()));
    p.maxValue = uint32_t(std::stoul(token()));
  } catch (...) {
    return std::nullopt;
  }
  if ((kind != "P5" && kind != "P6") || p.maxValue == 0 || p.maxValue > 65535) return std::nullopt;
  p.components = kind == "P5" ? 1 : 3;
  const size_t count = size_t(p.width) * p.height * p.components;
  const size_t width = p.maxValue > 255 ? 2 : 1;
  const size_t start = pos + 1;
  if (bytes.size() != start + count * width) return std::nullopt;
  p.samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* s = &bytes[start + i * width];
    p.samples[i] = width == 2 ? uint32_t(s[0] << 8 | s[1]) : s[0];
  }
  return p;
}

inline Image ToImage(const Pnm& p) {
  Image img{p.width, p.height, p.components, {}};
  img.pixels.assign(p.samples.begin(), p.samples.end());
  return img;
}

}  // namespace quarn::test
