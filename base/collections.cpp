#include "base/collections.h"

#include <algorithm>

namespace torvid {

int CompareBytes(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
  }
  // Both lengths are bounded by the collection limits in practice; clamp anyway so that
  // the sign survives the narrowing.
  const auto diff = static_cast<long long>(a.size()) - static_cast<long long>(b.size());
  if (diff > INT32_MAX) return INT32_MAX;
  if (diff < INT32_MIN) return INT32_MIN;
  return static_cast<int>(diff);
}

}  // namespace torvid
