#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "orbisto/convert.hpp"
#include "trading_parameters.hpp"

namespace local_stores {
namespace trading_parameters {
namespace {

// The first client version that serves historical trading parameters.
constexpr std::array<long, 3> kSupported = {2, 11, 12};

// The numeric parts of a version text; false when a part has no leading digits.
bool numeric_parts(const std::string &text, std::vector<long> &parts) {
  std::size_t begin = 0;
  while (true) {
    std::size_t end = text.find('.', begin);
    std::string part = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::size_t digits = 0;
    while (digits < part.size() && std::isdigit(static_cast<unsigned char>(part[digits]))) {
      ++digits;
    }
    // Long runs of digits saturate instead of overflowing: they are far above any bound.
    if (digits == 0) {
      return false;
    }
    long value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      value = value > 100000000L ? value : value * 10 + (part[i] - '0');
    }
    parts.push_back(value);
    if (end == std::string::npos) {
      return true;
    }
    begin = end + 1;
  }
}

}  // namespace

bool version_below_supported(py::handle version) {
  if (!PyUnicode_Check(version.ptr())) {
    return false;
  }
  // Surrogates pass as bytes that are no digits: only ASCII digits count.
  std::vector<long> parts;
  if (!numeric_parts(orbisto::utf8_surrogatepass(version), parts)) {
    return false;
  }
  std::size_t count = parts.size() > kSupported.size() ? parts.size() : kSupported.size();
  for (std::size_t i = 0; i < count; ++i) {
    long have = i < parts.size() ? parts[i] : 0;
    long need = i < kSupported.size() ? kSupported[i] : 0;
    if (have != need) {
      return have < need;
    }
  }
  return false;
}

}  // namespace trading_parameters
}  // namespace local_stores
