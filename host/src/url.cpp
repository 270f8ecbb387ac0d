// The percent coding of file URLs, the same on every platform; what a path's
// bytes are and how the URL's host and root read is the platform's
// (posix/systemio.cpp, windows/systemio.cpp).
#include "shared.h"

namespace KivUtils::detail {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

void AppendPercentEncoded(std::string& url, std::string_view bytes) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    if (Unreserved(c)) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
}

bool StripFileScheme(std::wstring& url) {
  const std::wstring_view scheme = L"file://";
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (KivPlatform::ToLower(url[i]) != scheme[i]) return false;
  url.erase(0, scheme.size());
  return true;
}

bool PercentDecode(const std::wstring& url, std::string (*unitBytes)(wchar_t), std::string& bytes) {
  bytes.clear();
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == L'%' && i + 2 < url.size() && HexValue(url[i + 1]) >= 0 && HexValue(url[i + 2]) >= 0) {
      bytes += static_cast<char>(HexValue(url[i + 1]) * 16 + HexValue(url[i + 2]));
      i += 2;
    } else {
      bytes += unitBytes(url[i]);
    }
  }
  return bytes.find('\0') == std::string::npos;
}

}  // namespace KivUtils::detail
