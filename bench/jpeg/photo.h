// A seeded photo-like image for the JPEG benchmarks: smooth illumination,
// soft shapes with hard edges, fine texture and sensor-like noise, so that
// the DCT and the entropy coder see the mix of flat and busy blocks a
// photograph gives them. Rows come one at a time, top first.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace quarn::bench {

class PhotoRows {
 public:
  // depth 3: R, G, B; depth 4: C, M, Y, K.
  PhotoRows(int width, int height, int depth)
      : width_(width), height_(height), depth_(depth), rng_(2024) {
    std::uniform_real_distribution<double> unit(0, 1);
    blobs_.resize(40);
    for (Blob& b : blobs_)
      b = {unit(rng_) * width,
           unit(rng_) * height,
           (0.02 + 0.12 * unit(rng_)) * width,
           {unit(rng_) * 200, unit(rng_) * 200, unit(rng_) * 200}};
  }

  // Fills row y (width * depth bytes).
  void Row(int y, uint8_t* row) {
    for (int x = 0; x < width_; ++x) {
      const double light =
          0.6 + 0.4 * std::sin(x * 3.0 / width_ + 0.5) * std::cos(y * 2.0 / height_);
      double rgb[3] = {90 + 60 * y / double(height_), 110 + 40 * x / double(width_),
                       140 - 50 * y / double(height_)};
      for (const Blob& b : blobs_) {
        const double dx = x - b.x, dy = y - b.y, d2 = (dx * dx + dy * dy) / (b.r * b.r);
        if (d2 < 1) {
          const double edge = d2 > 0.9 ? (1 - d2) * 10 : 1;  // a soft rim, then a hard edge
          for (int c = 0; c < 3; ++c) rgb[c] = rgb[c] * (1 - edge) + b.tone[c] * edge;
        }
      }
      const double texture = 12 * std::sin(x * 0.21 + std::sin(y * 0.05) * 3) * std::sin(y * 0.17) +
                             6 * std::sin(x * 1.3 + y * 0.7) * std::cos(x * 0.05 - y * 0.9);
      uint8_t* p = row + static_cast<size_t>(x) * depth_;
      for (int c = 0; c < 3; ++c)
        p[c] =
            static_cast<uint8_t>(std::clamp(rgb[c] * light + texture + noise_(rng_), 0.0, 255.0));
      if (depth_ == 4) {
        const uint8_t k = static_cast<uint8_t>(255 - std::max({p[0], p[1], p[2]}));
        p[0] = static_cast<uint8_t>(255 - p[0] - k);
        p[1] = static_cast<uint8_t>(255 - p[1] - k);
        p[2] = static_cast<uint8_t>(255 - p[2] - k);
        p[3] = k;
      }
    }
  }

 private:
  struct Blob {
    double x, y, r, tone[3];
  };
  int width_, height_, depth_;
  std::mt19937 rng_;
  std::normal_distribution<double> noise_{0, 5.0};
  std::vector<Blob> blobs_;
};

}  // namespace quarn::bench
