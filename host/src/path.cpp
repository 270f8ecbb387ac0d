// Relative paths by their parts, the same on every platform; where a path's
// root ends, which characters separate and whether case counts is the
// platform's (posix/systemio.cpp, windows/systemio.cpp).
#include "shared.h"

namespace KivUtils::detail {

std::vector<std::wstring> SplitPath(const std::wstring& s, size_t from, const wchar_t* separators) {
  std::vector<std::wstring> parts;
  size_t i = from;
  while (i <= s.size()) {
    size_t j = s.find_first_of(separators, i);
    if (j == std::wstring::npos) j = s.size();
    std::wstring part = s.substr(i, j - i);
    if (!part.empty() && part != L".") parts.push_back(std::move(part));
    i = j + 1;
  }
  return parts;
}

std::wstring RelativeParts(const std::vector<std::wstring>& base, const std::vector<std::wstring>& target,
                           bool allowParentSteps, wchar_t separator, bool ignoreCase) {
  auto same = [ignoreCase](const std::wstring& a, const std::wstring& b) {
    return ignoreCase ? KivStringT<wchar_t>(a).CompareNoCase(b) == 0 : a == b;
  };
  size_t common = 0;
  while (common < base.size() && common < target.size() && same(base[common], target[common])) ++common;
  if (common < base.size() && !allowParentSteps) return {};
  std::wstring out;
  for (size_t i = common; i < base.size(); ++i) {
    out += L"..";
    out += separator;
  }
  for (size_t i = common; i < target.size(); ++i) {
    out += target[i];
    if (i + 1 < target.size()) out += separator;
  }
  return out;
}

}  // namespace KivUtils::detail
