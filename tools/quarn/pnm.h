// Netpbm images (binary PGM, PPM and PAM with 8-bit samples), resolutions
// in dots per inch, and JSON strings: what the image commands share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quarn::cli {

struct PnmHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int depth = 0;  // samples per pixel: 1 gray (P5), 3 RGB (P6), 1 to 4 for PAM (P7)
};

// Reads a binary PGM (P5), PPM (P6) or PAM (P7) header with 8-bit samples;
// the stream then stands at the first pixel. Width and height are 1 to
// 65500. error says what is wrong.
bool ReadPnmHeader(FILE* f, PnmHeader& h, std::string& error);
// The header of a PGM (depth 1), PPM (3) or PAM (other depths; 4 is CMYK).
std::string PnmHeaderText(uint32_t width, uint32_t height, int depth);

// "N" or "NxM" dots per inch (1 to 65535) as dots per kilometre.
bool ParseDpi(const std::string& text, uint32_t& x, uint32_t& y);
// Dots per kilometre as dots per inch, to two decimals at most.
std::string Dpi(uint32_t dotsPerKm);

std::string JsonString(const std::string& s);

}  // namespace quarn::cli
