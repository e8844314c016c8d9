// The per-day window sums of AlgoStore: one pass over the minute bars, in place over numpy's
// buffers.
#include <algorithm>
#include <cmath>
#include <limits>

#include "algo_store.hpp"
#include "number_encoders.hpp"

namespace local_stores {
namespace algo {

void add_bar(DaySums &sums, double close, double volume, double turnover, double high, double low) {
  if (sums.rows == 0) {
    sums.flat_price = high;
  }
  ++sums.rows;
  // A NaN high or low compares unequal, so such a bar ends the flat case as it should.
  if (!(high == low && high == sums.flat_price)) {
    sums.flat = false;
  }
  if (!std::isnan(turnover)) sums.turnover += turnover;
  if (!std::isnan(volume)) sums.volume += volume;
  if (!std::isnan(close)) {
    sums.close_sum += close;
    ++sums.closes;
  }
}

std::vector<DaySums> window_sums(const MinuteColumns &bars, const std::vector<std::int64_t> &day_starts,
                                 std::int64_t start_min, std::int64_t end_min) {
  std::vector<DaySums> days(day_starts.size());
  // The window test on the bar's own calendar day: start_min:00 <= HHMMSS <= end_min:00. A
  // clock lies in [0, 999999], so bounds beyond +-10000 minutes select as those do, and the
  // products below cannot overflow.
  constexpr std::int64_t kBeyondAnyClock = 10000;
  const std::int64_t low_bound = std::clamp(start_min, -kBeyondAnyClock, kBeyondAnyClock) * 100;
  const std::int64_t high_bound = std::clamp(end_min, -kBeyondAnyClock, kBeyondAnyClock) * 100;
  for (std::size_t k = 0; k < day_starts.size(); ++k) {
    // Row numbers come from the file: kept inside the rows read, whatever the index says.
    const py::ssize_t first = std::clamp<py::ssize_t>(static_cast<py::ssize_t>(day_starts[k]), 0, bars.rows);
    const py::ssize_t end =
        k + 1 < day_starts.size()
            ? std::clamp<py::ssize_t>(static_cast<py::ssize_t>(day_starts[k + 1]), first, bars.rows)
            : bars.rows;
    DaySums &sums = days[k];
    for (py::ssize_t i = first; i < end; ++i) {
      const std::int64_t clock = clock_of_datetime(bars.datetime[i]);
      if (clock < low_bound || clock > high_bound) {
        continue;
      }
      add_bar(sums, bars.close[i], bars.volume[i], bars.turnover[i], bars.high[i], bars.low[i]);
    }
  }
  return days;
}

double day_vwap(const DaySums &sums, double contract_multiplier, const py::object &safe_div) {
  if (sums.rows > 0 && sums.flat) {
    return sums.flat_price;
  }
  // The engine's division decides, among other things, what an empty volume gives.
  const double quotient = float_of(safe_div(sums.turnover, sums.volume));
  return quotient / contract_multiplier;
}

double day_twap(const DaySums &sums) {
  return sums.closes > 0 ? sums.close_sum / static_cast<double>(sums.closes) : std::nan("");
}

std::uint64_t day_volume(const DaySums &sums) {
  // 2^64 as a double: at and above it (an infinite volume too) the count is the largest stored.
  constexpr double kBeyond = 18446744073709551616.0;
  if (!(sums.volume > 0)) {
    return 0u;
  }
  return sums.volume < kBeyond ? static_cast<std::uint64_t>(sums.volume)
                               : std::numeric_limits<std::uint64_t>::max();
}

}  // namespace algo
}  // namespace local_stores
