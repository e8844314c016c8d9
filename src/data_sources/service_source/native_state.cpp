// The per-instance state that only this module reads, and the suspension series in the form
// the history paths walk.
#include "service_source.hpp"

namespace service_source {

void register_native_state(py::module_ &m) {
  py::class_<NativeState>(m, "_NativeState",
                          "Calendar and derived arrays of one ServiceSource (internal).");
}

NativeState &native(py::handle self) {
  return py::object(self.attr("_native")).cast<NativeState &>();
}

DaySpan DaySpan::last(std::size_t n) const {
  if (n >= size) {
    return *this;
  }
  DaySpan tail = *this;
  if (positions != nullptr) {
    tail.positions = positions + (size - n);
  } else {
    tail.first = first + (size - n);
  }
  tail.size = n;
  return tail;
}

std::shared_ptr<SuspensionDays> suspension_days(py::handle self, py::handle order_book_id) {
  NativeState &state = native(self);
  // Through the module attribute, so the memo (and its emptying each day) is the one used.
  py::object series = this_module().attr("_is_suspended")(order_book_id);
  std::string key = py::str(order_book_id);
  auto found = state.suspension.find(key);
  if (found != state.suspension.end() && found->second->series.is(series)) {
    return found->second;
  }

  auto days = std::make_shared<SuspensionDays>();
  days->series = series;
  py::object index = series.attr("index");
  if (!is_datetime_index(index)) {
    index = pandas_attr("DatetimeIndex")(index);
  }
  days->ns = values_ns(index);
  days->days = py::list(index);
  // An entry is kept when its flag equals false; a missing flag counts as suspended.
  py::object not_suspended = py::object(series.attr("to_numpy")()).attr("__eq__")(py::bool_(false));
  auto flags = py::array_t<bool, py::array::c_style | py::array::forcecast>(
      numpy_attr("asarray")(not_suspended, py::arg("dtype") = numpy_attr("bool_")));
  auto view = flags.unchecked<1>();
  for (py::ssize_t i = 0; i < view.shape(0); ++i) {
    if (view(i)) {
      days->kept.push_back(static_cast<std::int32_t>(i));
    }
  }
  state.suspension[key] = days;
  return days;
}

}  // namespace service_source
