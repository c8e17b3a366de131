#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// "median (lowest .. highest)" of `values`, each printed with the printf `format`.
inline std::string Spread(std::vector<double> values, const char* format) {
  std::sort(values.begin(), values.end());
  auto fmt = [&](double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return std::string(buf);
  };
  std::size_t n = values.size();
  double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return fmt(median) + " (" + fmt(values.front()) + " .. " + fmt(values.back()) + ")";
}

}  // namespace bench
