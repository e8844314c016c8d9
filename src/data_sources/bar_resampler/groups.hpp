// How the one-minute bars fall into groups: every `step` bars (count path), or from explicit
// start positions (clock path). Group k runs from start(k) to the next group's start, the last
// group to `bars`, the bar count after any cut of an incomplete final group.
#pragma once

#include <pybind11/pybind11.h>

#include "numpy_api.hpp"

#include <cstdint>
#include <vector>

namespace resampler {

struct Groups {
  std::vector<std::int64_t> starts;  // clock path; empty on the count path
  std::int64_t step = 0;             // count path: bars per group
  std::int64_t count = 0;            // number of groups (result rows)
  std::int64_t bars = 0;             // input bars in use (after any cut)

  std::int64_t start(std::int64_t k) const { return step != 0 ? k * step : starts[k]; }
};

// Count path: ceil(n / r) groups, or n div r with the incomplete newest group cut.
Groups count_groups(std::int64_t n, std::int64_t r, bool include_last);

// Clock path, the minute offsets of the bars' datetime field (to_minutes' checks and errors).
// `bars` is a non-empty bar array.
std::vector<std::int64_t> minute_offsets(PyArrayObject *bars);

// Clock path: buckets of r minutes from offset 0; the positions of their first bars with
// adjacent repeats removed (an empty bucket yields no group); the final group cut when it does
// not reach its bucket's last minute and include_last is false. `minutes` is not empty.
Groups clock_groups(const std::vector<std::int64_t> &minutes, std::int64_t r, bool include_last);

}  // namespace resampler
