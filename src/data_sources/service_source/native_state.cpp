// The per-instance state that only this module reads, and the suspension series in the form
// the history paths walk.
#include "orbisto/convert.hpp"
#include "service_source.hpp"

namespace service_source {

namespace {
constexpr const char *kCapsuleName = "service_source.NativeState";
}  // namespace

// A capsule: reached on every history call, and a capsule's pointer is one check away.
py::object make_native_state(NativeState &&state) {
  auto *owned = new NativeState(std::move(state));
  PyObject *capsule = PyCapsule_New(owned, kCapsuleName, [](PyObject *c) {
    delete static_cast<NativeState *>(PyCapsule_GetPointer(c, kCapsuleName));
  });
  if (capsule == nullptr) {
    delete owned;
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(capsule);
}

NativeState &native(py::handle self) {
  py::object capsule = self.attr(names().native);
  void *state = PyCapsule_GetPointer(capsule.ptr(), kCapsuleName);
  if (state == nullptr) {
    throw py::error_already_set();
  }
  return *static_cast<NativeState *>(state);
}

std::string key_text(py::handle value) {
  if (PyUnicode_Check(value.ptr())) {
    return orbisto::utf8_surrogatepass(value);
  }
  return orbisto::utf8_surrogatepass(py::str(value));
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
  py::object series = fast_call(this_module().attr(names().is_suspended), order_book_id);
  std::string key = key_text(order_book_id);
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
  days->date_number.reserve(days->ns.size());
  for (std::int64_t ns : days->ns) {
    days->date_number.push_back(ns == kNaT ? 0 : ns_to_date_number(ns));
  }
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
