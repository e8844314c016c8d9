// Dividends, splits, share transformations and the yield curve: one client call each, turned
// into the tables the engine takes. Nothing is cached.
#include "orbisto/imports.hpp"
#include "service_source.hpp"

namespace service_source {
namespace {

// Writes `values` into the named field of a structured array in place, stepping by the array's row
// stride. T must have the same byte width as the field (std::uint32_t for "<u4", std::int64_t for
// "<i8"), and the array needs at least values.size() rows.
template <typename T>
void fill_field(const py::object &table, const char *name, const std::vector<T> &values) {
  py::array column = table[py::str(name)];
  auto *base = static_cast<char *>(column.mutable_data());
  const py::ssize_t stride = column.strides(0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    *reinterpret_cast<T *>(base + static_cast<py::ssize_t>(i) * stride) = values[i];
  }
}

// Date numbers of the chosen entries of a date-like index or column; a missing date gives 0.
std::vector<std::uint32_t> date_numbers(py::handle values, const std::vector<std::int64_t> &rows) {
  // Each entry of `rows` indexes into the converted values with no bounds check. Example: the
  // entry for 2020-03-05 gives 20200305.
  std::vector<std::int64_t> ns = values_ns(values);
  std::vector<std::uint32_t> out;
  out.reserve(rows.size());
  for (std::int64_t r : rows) {
    std::int64_t v = ns[static_cast<std::size_t>(r)];
    out.push_back(v == kNaT ? 0U : static_cast<std::uint32_t>(ns_to_date_number(v)));
  }
  return out;
}

// Builds a structured numpy dtype whose fields keep the given order. "<u4" is a little-endian
// 4-byte unsigned integer and "<f8" a little-endian double.
py::object dtype_of(std::initializer_list<std::pair<const char *, const char *>> fields) {
  py::list descr;
  for (const auto &[name, type] : fields) {
    descr.append(py::make_tuple(name, type));
  }
  return numpy_attr("dtype")(descr);
}

}  // namespace

// Returns one row per dividend whose announcement date is set and not later than now, in the
// client's row order. It returns None when the client answers None or an empty frame.
py::object get_dividend(py::object /*self*/, py::object instrument) {
  py::object answer = client("get_dividend")(instrument.attr("order_book_id"),
                                             py::arg("adjusted") = false);
  if (none_or_empty(answer)) {
    return py::none();
  }
  // Announced so far, by the host machine's clock: the run clock plays no part here.
  const std::int64_t now_ns = to_ns(orbisto::module_attr("datetime", "datetime").attr("now")());
  py::object index = answer.attr("index");
  std::vector<std::int64_t> announced = values_ns(index);
  // Positions, in the answer, of the announcements kept; every column below is taken at these same
  // positions so the fields of a row stay together.
  std::vector<std::int64_t> rows;
  for (std::size_t r = 0; r < announced.size(); ++r) {
    if (announced[r] != kNaT && announced[r] <= now_ns) {
      rows.push_back(static_cast<std::int64_t>(r));
    }
  }
  // numpy.empty leaves the memory unset, so each of the six fields must be filled below.
  py::object table = numpy_attr("empty")(
      rows.size(), dtype_of({{"announcement_date", "<u4"},
                             {"book_closure_date", "<u4"},
                             {"ex_dividend_date", "<u4"},
                             {"payable_date", "<u4"},
                             {"dividend_cash_before_tax", "<f8"},
                             {"round_lot", "<u4"}}));
  // The kept positions as an int64 array for numpy's take.
  py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(rows.size()), rows.data());
  fill_field(table, "announcement_date", date_numbers(index, rows));
  for (const char *name : {"book_closure_date", "ex_dividend_date", "payable_date"}) {
    fill_field(table, name, date_numbers(py::object(answer[py::str(name)]), rows));
  }
  for (const char *name : {"dividend_cash_before_tax", "round_lot"}) {
    // Assigning to a field converts the taken values to that field's type, for example round_lot
    // to a 4-byte unsigned integer.
    table[py::str(name)] =
        py::object(py::object(answer[py::str(name)]).attr("values")).attr("take")(positions);
  }
  return table;
}

py::object get_yield_curve(py::object /*self*/, py::object start_date, py::object end_date,
                           py::object tenor) {
  return client("get_yield_curve")(start_date, end_date, tenor);
}

// Unlike dividends, every split row is kept, with no filter on dates.
py::object get_split(py::object /*self*/, py::object instrument) {
  py::object answer = client("get_split")(instrument.attr("order_book_id"));
  if (none_or_empty(answer)) {
    return py::none();
  }
  std::vector<std::int64_t> ns = values_ns(answer.attr("index"));
  std::vector<std::int64_t> ex_dates;
  ex_dates.reserve(ns.size());
  for (std::int64_t v : ns) {
    // Scales the date number to the YYYYMMDDHHMMSS form at midnight: 20200305 becomes
    // 20200305000000. A missing date stays 0.
    ex_dates.push_back(v == kNaT ? 0 : ns_to_date_number(v) * 1000000);
  }
  py::object table =
      numpy_attr("empty")(ns.size(), dtype_of({{"ex_date", "<i8"}, {"split_factor", "<f8"}}));
  fill_field(table, "ex_date", ex_dates);
  // The factor is the "to" coefficient over the "from" coefficient, so 10 for 5 gives 2.0.
  table[py::str("split_factor")] = numpy_attr("true_divide")(
      py::object(answer[py::str("split_coefficient_to")]).attr("values"),
      py::object(answer[py::str("split_coefficient_from")]).attr("values"));
  return table;
}

py::object get_share_transformation(py::object /*self*/, py::object order_book_id) {
  py::object answer;
  try {
    answer = client("get_share_transformation")(order_book_id);
  } catch (py::error_already_set &e) {
    // Older clients lack the call.
    if (!e.matches(PyExc_AttributeError)) {
      // Only a missing attribute is treated as no data; every other error reaches the caller.
      throw;
    }
    orbisto::module_attr("vantor.utils.logger", "system_log")
        .attr("debug")(py::str("lumeqc no api get_share_transformation for get {}").format(order_book_id));
    return py::none();
  }
  if (none_or_empty(answer)) {
    return py::none();
  }
  // Selects by the label 0 through loc, not by position, and returns the successor and conversion
  // ratio of that row as a pair.
  py::object rows = answer.attr("loc");
  return py::make_tuple(rows[py::make_tuple(0, "successor")],
                        rows[py::make_tuple(0, "share_conversion_ratio")]);
}

}  // namespace service_source
