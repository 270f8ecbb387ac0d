// Netpbm headers, resolutions in dots per inch, JSON strings.
#include "pnm.h"

#include "cli.h"
#include "platform.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace quarn::cli {
namespace {

// Reads one whitespace-separated header token of a PGM / PPM, skipping
// comments.
bool PnmToken(FILE* f, std::string& token) {
  token.clear();
  int c = std::fgetc(f);
  for (;;) {
    while (c != EOF && std::isspace(c)) c = std::fgetc(f);
    // A # starts a comment only where a token would begin; inside a token it is an ordinary
    // character. After a comment the loop goes round again, as more whitespace or another comment
    // may follow.
    if (c != '#') break;
    while (c != EOF && c != '\n') c = std::fgetc(f);
  }
  // A token of 32 characters passes if whitespace follows it. At a 33rd character the loop stops
  // on a non-space and the return below refuses the token, so damaged input cannot grow the string
  // without end.
  while (c != EOF && !std::isspace(c) && token.size() < 32) {
    token += static_cast<char>(c);
    c = std::fgetc(f);
  }
  // The single whitespace byte after the last token ends the header.
  return !token.empty() && c != EOF && std::isspace(c);
}

bool ParseDimension(const std::string& text, uint32_t& out) {
  int64_t v = 0;
  if (!ParseInt(text, 1, 65500, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// Reads a binary PGM (P5), PPM (P6) or PAM (P7) header with 8-bit samples.
bool ReadPnmHeader(FILE* f, PnmHeader& h, std::string& error) {
  char magic[2];
  if (std::fread(magic, 1, 2, f) != 2 || magic[0] != 'P' ||
      (magic[1] != '5' && magic[1] != '6' && magic[1] != '7')) {
    error = "not a binary PGM, PPM or PAM image";
    return false;
  }
  if (magic[1] != '7') {
    std::string w, hh, max;
    if (!PnmToken(f, w) || !PnmToken(f, hh) || !PnmToken(f, max)) {
      error = "damaged image header";
      return false;
    }
    if (!ParseDimension(w, h.width) || !ParseDimension(hh, h.height)) {
      error = "image width and height must be 1 to 65500";
      return false;
    }
    if (max != "255") {
      error = "only 8-bit samples (maximum value 255) are supported";
      return false;
    }
    h.depth = magic[1] == '5' ? 1 : 3;
    return true;
  }
  std::string tupleType, maxval;
  bool haveWidth = false, haveHeight = false;
  char line[256];
  // At most 101 lines are read, blank lines and comments included, so a header without ENDHDR
  // fails instead of running on through the pixel data.
  for (int lines = 0;; ++lines) {
    if (lines > 100 || !std::fgets(line, sizeof line, f)) {
      error = "damaged PAM header";
      return false;
    }
    std::string text(line);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.empty() || text[0] == '#') continue;
    if (text == "ENDHDR") break;
    const size_t space = text.find(' ');
    const std::string key = text.substr(0, space);
    // Trailing whitespace is already gone, so some non-space character follows the space and
    // find_first_not_of finds it. A line without a space is all key, with an empty value.
    const std::string value =
        space == std::string::npos ? "" : text.substr(text.find_first_not_of(' ', space));
    int64_t v = 0;
    if (key == "WIDTH") {
      // A bad value is not reported here: the flag turns false and the check after ENDHDR fails.
      // If WIDTH is repeated, the last line decides.
      haveWidth = ParseDimension(value, h.width);
    } else if (key == "HEIGHT") {
      haveHeight = ParseDimension(value, h.height);
    } else if (key == "DEPTH") {
      if (!ParseInt(value, 1, 4, v)) {
        error = "PAM depth must be 1 to 4";
        return false;
      }
      h.depth = static_cast<int>(v);
    } else if (key == "MAXVAL") {
      maxval = value;
    } else if (key == "TUPLTYPE") {
      tupleType = value;
    }
  }
  // Depth 0 means that no DEPTH line was seen, since the parser above lets through only 1 to 4.
  // This relies on h arriving with its default depth; a header filled before would hide the gap.
  if (!haveWidth || !haveHeight || h.depth == 0) {
    error = "PAM header needs WIDTH and HEIGHT (1 to 65500) and DEPTH";
    return false;
  }
  if (maxval != "255") {
    error = "only 8-bit samples (MAXVAL 255) are supported";
    return false;
  }
  if (h.depth == 4 && !tupleType.empty() && tupleType != "CMYK") {
    error = "a PAM image of depth 4 is stored as CMYK; TUPLTYPE " + tupleType + " cannot be";
    return false;
  }
  return true;
}

// For 640 by 480 at depth 1 this gives the lines P5, 640 480 and 255. Depth 2 takes the PAM form
// without a TUPLTYPE line.
std::string PnmHeaderText(uint32_t width, uint32_t height, int depth) {
  const std::string size = std::to_string(width) + " " + std::to_string(height);
  if (depth == 1) return "P5\n" + size + "\n255\n";
  if (depth == 3) return "P6\n" + size + "\n255\n";
  std::string h = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                  "\nDEPTH " + std::to_string(depth) + "\nMAXVAL 255\n";
  if (depth == 4) h += "TUPLTYPE CMYK\n";
  return h + "ENDHDR\n";
}

void FileCloser::operator()(FILE* f) const {
  if (f && f != stdin && f != stdout) std::fclose(f);
}

File OpenInput(const std::string& path) {
  return File(path == "-" ? stdin : platform::OpenFileForReading(path));
}

std::string InputName(const std::string& path) {
  return path == "-" ? "standard input" : path;
}

std::string OutputName(const std::string& path) {
  return path == "-" ? "standard output" : path;
}

namespace {

// Whether two names stand for one file: the same device and inode when both
// exist, else the same path once links and dots are resolved.
bool SameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path pa = platform::PathOf(a), pb = platform::PathOf(b);
  if (fs::exists(pa, ec) && fs::exists(pb, ec)) return platform::SameFile(a, b);
  // An output often does not exist yet, so there is no inode to compare. weakly_canonical resolves
  // the part of the path that exists, and absolute comes first so that a relative and a full name
  // of one file can compare equal.
  const fs::path ca = fs::weakly_canonical(fs::absolute(pa, ec), ec);
  const fs::path cb = fs::weakly_canonical(fs::absolute(pb, ec), ec);
  return !ec && ca == cb;
}

}  // namespace

int CheckOperands(const Args& args, const std::vector<std::string>& inputs,
                  const std::vector<std::string>& outputs) {
  std::error_code ec;
  int stdinUses = 0, stdoutUses = 0;
  for (const auto* names : {&inputs, &outputs})
    for (const std::string& name : *names) {
      if (name.empty()) continue;
      if (name == "-") {
        ++(names == &inputs ? stdinUses : stdoutUses);
        continue;
      }
      if (std::filesystem::is_directory(platform::PathOf(name), ec)) return UsageError(args, name + ": is a folder");
    }
  if (stdinUses > 1) return UsageError(args, "standard input (-) can be read only once");
  if (stdoutUses > 1) return UsageError(args, "standard output (-) can take only one output");
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::string& out = outputs[i];
    if (out.empty() || out == "-") continue;
    for (const std::string& in : inputs)
      if (!in.empty() && in != "-" && SameFile(in, out))
        return UsageError(args, "input and output are the same file: " + out);
    // Looking only at earlier outputs covers each pair once. Inputs are not compared with one
    // another, so one file may be read twice.
    for (size_t j = 0; j < i; ++j)
      if (!outputs[j].empty() && outputs[j] != "-" && SameFile(outputs[j], out))
        return UsageError(args, "two outputs are the same file: " + out);
  }
  return kOk;
}

int32_t FeedRow(void* context, uint8_t* row, uint32_t) {
  auto* c = static_cast<RowFeed*>(context);
  // An early end of file and a read error both end up here; the flag tells the caller that the
  // input caused the stop, not the coder.
  if (std::fread(row, 1, c->rowSize, c->in) != c->rowSize) {
    c->inputShort = true;
    return 0;
  }
  return 1;
}

int32_t TakeBytes(void* context, const uint8_t* bytes, uint64_t count) {
  auto* c = static_cast<RowFeed*>(context);
  if (std::fwrite(bytes, 1, count, c->out) != count) {
    c->outputFailed = true;
    return 0;
  }
  return 1;
}

int32_t GiveBytes(void* context, uint8_t* buffer, uint32_t capacity) {
  auto* r = static_cast<ByteSource*>(context);
  const size_t n = std::fread(buffer, 1, capacity, r->in);
  // Bytes that arrived before a read error are still handed over. Only a call that gets none
  // returns -1 for an error, or 0 at the end of the input.
  if (n == 0 && std::ferror(r->in)) {
    r->failed = true;
    return -1;
  }
  return static_cast<int32_t>(n);
}

int32_t WriteRow(void* context, const uint8_t* row, uint32_t) {
  auto* c = static_cast<RowWriter*>(context);
  const int depth = *c->bitsPerPixel / 8;
  if (!c->headerWritten) {
    const std::string header = PnmHeaderText(*c->width, *c->height, depth);
    if (std::fwrite(header.data(), 1, header.size(), c->out) != header.size())
      c->outputFailed = true;
    // Set even when the header could not be written, so it is not tried twice. outputFailed then
    // keeps this row and later ones from being written behind a broken header.
    c->headerWritten = true;
  }
  const size_t size = static_cast<size_t>(*c->width) * static_cast<size_t>(depth);
  if (c->outputFailed || std::fwrite(row, 1, size, c->out) != size) {
    c->outputFailed = true;
    return 0;
  }
  return 1;
}

bool ParseDpi(const std::string& text, uint32_t& x, uint32_t& y) {
  const size_t sep = text.find('x');
  int64_t a = 0, b = 0;
  if (!ParseInt(text.substr(0, sep), 1, 65535, a)) return false;
  if (sep == std::string::npos)
    b = a;
  else if (!ParseInt(text.substr(sep + 1), 1, 65535, b))
    return false;
  // Dots per inch to dots per kilometre.
  x = static_cast<uint32_t>(static_cast<double>(a) * 1000000.0 / 25.4);
  // The fraction is cut off: 300 dots per inch is 11811023.6 and becomes 11811023. The largest
  // input, 65535, gives about 2.58 billion, which fits uint32_t but would not fit int32_t.
  y = static_cast<uint32_t>(static_cast<double>(b) * 1000000.0 / 25.4);
  return true;
}

std::string Dpi(uint32_t dotsPerKm) {
  char buf[32];
  // Rounding to hundredths makes up for the fraction that ParseDpi cuts off: 11811023 comes to
  // 299.99998 and prints as 300.00.
  std::snprintf(buf, sizeof buf, "%.2f", std::round(dotsPerKm * 25.4 / 10000.0) / 100.0);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  // The point stops the loop above, so 300.00 shrinks to 300. and never to 3; the bare point goes
  // last.
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace quarn::cli
