// How the one-minute bars fall into groups: every `step` bars (count path), or from explicit
// start positions (clock path). Group k runs from start(k) to the next group's start, the last
// group to `bars`, the bar count after any cut of an incomplete final group.
#pragma once

#include <pybind11/pybind11.h>

#include "numpy_api.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace resampler {

struct Groups {
  std::vector<std::int64_t> starts;  // clock path; empty on the count path
  std::int64_t step = 0;             // count path: bars per group
  std::int64_t count = 0;            // number of groups (result rows)
  std::int64_t bars = 0;             // input bars in use (after any cut)

  std::int64_t start(std::int64_t k) const { return step != 0 ? k * step : starts[k]; }
};

// The minute offsets of a day's bars (filled in full before use, so left uninitialised).
class Minutes {
 public:
  explicit Minutes(std::int64_t n) : n_(n), data_(new std::int64_t[static_cast<std::size_t>(n)]) {}
  std::int64_t size() const { return n_; }
  std::int64_t *data() { return data_.get(); }
  std::int64_t operator[](std::int64_t i) const { return data_[static_cast<std::size_t>(i)]; }
  std::int64_t back() const { return data_[static_cast<std::size_t>(n_ - 1)]; }

 private:
  std::int64_t n_;
  std::unique_ptr<std::int64_t[]> data_;
};

// Count path: ceil(n / r) groups, or n div r with the incomplete newest group cut.
Groups count_groups(std::int64_t n, std::int64_t r, bool include_last);

// Clock path, the minute offsets of the bars' datetime field (to_minutes' checks and errors).
// `bars` is a non-empty bar array.
Minutes minute_offsets(PyArrayObject *bars);

// Clock path: buckets of r minutes from offset 0; the positions of their first bars with
// adjacent repeats removed (an empty bucket yields no group); the final group cut when it does
// not reach its bucket's last minute and include_last is false. `minutes` is not empty.
Groups clock_groups(const Minutes &minutes, std::int64_t r, bool include_last);

}  // namespace resampler
