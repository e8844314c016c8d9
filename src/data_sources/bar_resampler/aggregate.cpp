#include "aggregate.hpp"

#include "layouts.hpp"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace py = pybind11;

namespace resampler {
namespace {

// Groups are filled a block at a time, every column of the block in turn, so that the block's
// input rows are still in cache for the next field of the record.
constexpr std::int64_t kBlock = 256;

struct Block {
  std::int64_t size = 0;
  std::int64_t first[kBlock];  // group start: "first" and the start of a reduction
  std::int64_t end[kBlock];    // reduction end (exclusive), past first when starts repeat
  std::int64_t last[kBlock];   // "last": the bar before the next group's start
};

// reduceat's rule for a start not below the next one (only unsorted times give it): the group
// is that start's bar alone. numpy's negative index rule for "last": -1 is the final bar.
void fill_block(const Groups &g, std::int64_t k0, Block &b) {
  const std::int64_t k1 = std::min(g.count, k0 + kBlock);
  b.size = k1 - k0;
  std::int64_t s = g.start(k0);
  for (std::int64_t k = k0; k < k1; ++k) {
    const bool final = k + 1 == g.count;
    const std::int64_t e = final ? g.bars : g.start(k + 1);
    const std::int64_t j = k - k0;
    b.first[j] = s;
    b.end[j] = e > s ? e : s + 1;
    const std::int64_t l = e - 1;
    b.last[j] = l < 0 ? l + g.bars : l;
    s = e;
  }
}

struct Column {
  const char *in;
  npy_intp in_stride;
  char *out;
  npy_intp out_stride;
  npy_intp size;
};

using ColumnFn = void (*)(const Column &, const Block &, std::int64_t row0);

template <typename T>
inline T load(const char *p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <typename T>
inline void store(char *p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// "first" and "last": a copy of one bar's bytes per group.
template <std::size_t N, bool kLast>
void copy_column(const Column &c, const Block &b, std::int64_t row0) {
  const std::int64_t *idx = kLast ? b.last : b.first;
  char *out = c.out + row0 * c.out_stride;
  const std::size_t size = N != 0 ? N : static_cast<std::size_t>(c.size);
  for (std::int64_t j = 0; j < b.size; ++j) {
    std::memcpy(out + j * c.out_stride, c.in + idx[j] * c.in_stride, size);
  }
}

template <bool kLast>
ColumnFn copy_fn(npy_intp size) {
  switch (size) {
    case 1: return &copy_column<1, kLast>;
    case 2: return &copy_column<2, kLast>;
    case 4: return &copy_column<4, kLast>;
    case 8: return &copy_column<8, kLast>;
    default: return &copy_column<0, kLast>;
  }
}

// The reductions give numpy's reduceat results to the bit: the group's first value, then
// numpy's combination of each further one. Maximum and minimum: NaN wins, and of equal values
// the earlier stays.
struct Maximum {
  template <typename T>
  static T combine(T acc, T x) {
    if constexpr (std::is_floating_point_v<T>) {
      return (acc >= x || std::isnan(acc)) ? acc : x;
    } else {
      return acc >= x ? acc : x;
    }
  }
  // The same without NaN, in a form that compiles to a branch-free max.
  template <typename T>
  static T plain(T acc, T x) { return x > acc ? x : acc; }
};

struct Minimum {
  template <typename T>
  static T combine(T acc, T x) {
    if constexpr (std::is_floating_point_v<T>) {
      return (acc <= x || std::isnan(acc)) ? acc : x;
    } else {
      return acc <= x ? acc : x;
    }
  }
  template <typename T>
  static T plain(T acc, T x) { return x < acc ? x : acc; }
};

// numpy's pairwise summation of floats (blocks of up to 128 values summed over 8 lanes,
// halves above that), which its add.reduceat applies to each group after the first value.
template <typename T>
T pairwise_sum(const char *a, std::int64_t n, npy_intp stride) {
  if (n < 8) {
    T res = static_cast<T>(-0.0);  // keeps a sum of negative zeros negative
    for (std::int64_t i = 0; i < n; ++i) {
      res += load<T>(a + i * stride);
    }
    return res;
  }
  if (n <= 128) {
    T r[8];
    for (int j = 0; j < 8; ++j) {
      r[j] = load<T>(a + j * stride);
    }
    std::int64_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) {
        r[j] += load<T>(a + (i + j) * stride);
      }
    }
    T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) {
      res += load<T>(a + i * stride);
    }
    return res;
  }
  std::int64_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum<T>(a, n2, stride) + pairwise_sum<T>(a + n2 * stride, n - n2, stride);
}

template <typename T, typename Op>
T reduce_group(const char *p, std::int64_t len, npy_intp stride) {
  T acc = load<T>(p);
  if constexpr (std::is_floating_point_v<T>) {
    // Branch-free over the group, long groups over four independent chains. Without NaN the
    // extreme value is unique, bits and all, whatever the order, except between 0 and -0: a
    // group holding a NaN or ending at zero is redone the exact way, so the NaN or zero that
    // numpy would keep is the one returned.
    bool nan = acc != acc;
    std::int64_t i = 1;
    if (len >= 16) {
      T a1 = load<T>(p + stride), a2 = load<T>(p + 2 * stride), a3 = load<T>(p + 3 * stride);
      nan |= (a1 != a1) | (a2 != a2) | (a3 != a3);
      for (i = 4; i + 4 <= len; i += 4) {
        const T x0 = load<T>(p + i * stride), x1 = load<T>(p + (i + 1) * stride);
        const T x2 = load<T>(p + (i + 2) * stride), x3 = load<T>(p + (i + 3) * stride);
        nan |= (x0 != x0) | (x1 != x1) | (x2 != x2) | (x3 != x3);
        acc = Op::template plain<T>(acc, x0);
        a1 = Op::template plain<T>(a1, x1);
        a2 = Op::template plain<T>(a2, x2);
        a3 = Op::template plain<T>(a3, x3);
      }
      acc = Op::template plain<T>(Op::template plain<T>(acc, a1), Op::template plain<T>(a2, a3));
    }
    for (; i < len; ++i) {
      const T x = load<T>(p + i * stride);
      nan |= x != x;
      acc = Op::template plain<T>(acc, x);
    }
    if (!nan && acc != 0) {
      return acc;
    }
    acc = load<T>(p);
    for (std::int64_t i = 1; i < len; ++i) {
      acc = Op::template combine<T>(acc, load<T>(p + i * stride));
    }
  } else {
    for (std::int64_t i = 1; i < len; ++i) {
      acc = Op::template plain<T>(acc, load<T>(p + i * stride));
    }
  }
  return acc;
}

struct Sum {};

template <typename T>
T sum_group(const char *p, std::int64_t len, npy_intp stride) {
  if constexpr (std::is_floating_point_v<T>) {
    T acc = load<T>(p);
    if (len > 8) {
      acc += pairwise_sum<T>(p + stride, len - 1, stride);
    } else if (len > 1) {
      // pairwise_sum's short case, inline: minute groups are mostly this short
      T rest = static_cast<T>(-0.0);
      for (std::int64_t i = 1; i < len; ++i) {
        rest += load<T>(p + i * stride);
      }
      acc += rest;
    }
    return acc;
  } else {
    // numpy sums small integers in a 64-bit accumulator and casts back, which is this
    // wrapping sum in the column's own type.
    using U = std::make_unsigned_t<T>;
    U acc = static_cast<U>(load<T>(p));
    for (std::int64_t i = 1; i < len; ++i) {
      acc = static_cast<U>(acc + static_cast<U>(load<T>(p + i * stride)));
    }
    return static_cast<T>(acc);
  }
}

template <typename T, typename Op>
void reduce_column(const Column &c, const Block &b, std::int64_t row0) {
  char *out = c.out + row0 * c.out_stride;
  for (std::int64_t j = 0; j < b.size; ++j) {
    const char *p = c.in + b.first[j] * c.in_stride;
    const std::int64_t len = b.end[j] - b.first[j];
    T v;
    if constexpr (std::is_same_v<Op, Sum>) {
      v = sum_group<T>(p, len, c.in_stride);
    } else {
      v = reduce_group<T, Op>(p, len, c.in_stride);
    }
    store<T>(out + j * c.out_stride, v);
  }
}

// Booleans: numpy's add sums them as integers and the result field keeps "any true"; maximum
// and minimum are "or" and "and" after the group's first byte.
template <typename Op>
void reduce_bool_column(const Column &c, const Block &b, std::int64_t row0) {
  char *out = c.out + row0 * c.out_stride;
  for (std::int64_t j = 0; j < b.size; ++j) {
    const char *p = c.in + b.first[j] * c.in_stride;
    const std::int64_t len = b.end[j] - b.first[j];
    std::uint8_t acc = load<std::uint8_t>(p);
    if constexpr (std::is_same_v<Op, Sum>) {
      acc = acc != 0;
    }
    for (std::int64_t i = 1; i < len; ++i) {
      const std::uint8_t x = load<std::uint8_t>(p + i * c.in_stride);
      if constexpr (std::is_same_v<Op, Minimum>) {
        acc = acc != 0 && x != 0;
      } else {
        acc = acc != 0 || x != 0;
      }
    }
    store<std::uint8_t>(out + j * c.out_stride, acc);
  }
}

template <typename Op>
ColumnFn typed_reduce_fn(PyArray_Descr *d) {
  if (!PyArray_ISNBO(d->byteorder)) {
    return nullptr;
  }
  const int type = d->type_num;
  if (type == NPY_BOOL) {
    return &reduce_bool_column<Op>;
  }
  if (type == NPY_FLOAT) {
    return &reduce_column<float, Op>;
  }
  if (type == NPY_DOUBLE) {
    return &reduce_column<double, Op>;
  }
  if (PyTypeNum_ISINTEGER(type)) {
    const bool is_signed = PyTypeNum_ISSIGNED(type);
    switch (PyDataType_ELSIZE(d)) {
      case 1: return is_signed ? &reduce_column<std::int8_t, Op> : &reduce_column<std::uint8_t, Op>;
      case 2: return is_signed ? &reduce_column<std::int16_t, Op> : &reduce_column<std::uint16_t, Op>;
      case 4: return is_signed ? &reduce_column<std::int32_t, Op> : &reduce_column<std::uint32_t, Op>;
      case 8: return is_signed ? &reduce_column<std::int64_t, Op> : &reduce_column<std::uint64_t, Op>;
      default: break;
    }
  }
  return nullptr;  // float16, long double, complex, dates, subarrays...: numpy's own reduceat
}

enum class Rule { kFirst, kLast, kMaximum, kMinimum, kAdd, kOther };

// A field that has no typed loop here (object or structured elements, float16, byte-swapped
// data, a rule of the caller's own): aggregated by numpy, exactly as the rule says.
struct NumpyField {
  py::object name;
  Rule rule;
  py::object reduceat;
};

struct TypedField {
  ColumnFn fn;
  npy_intp in_offset;
  npy_intp out_offset;
  npy_intp size;
};

Rule classify(PyObject *rule, const Ufuncs &ufuncs) {
  if (rule == ufuncs.maximum) return Rule::kMaximum;
  if (rule == ufuncs.minimum) return Rule::kMinimum;
  if (rule == ufuncs.add) return Rule::kAdd;
  if (PyUnicode_Check(rule)) {
    if (PyUnicode_CompareWithASCIIString(rule, "last") == 0) return Rule::kLast;
    if (PyUnicode_CompareWithASCIIString(rule, "first") == 0) return Rule::kFirst;
  }
  return Rule::kOther;
}

ColumnFn typed_fn(Rule rule, PyArray_Descr *d) {
  switch (rule) {
    case Rule::kFirst:
    case Rule::kLast:
      if (PyDataType_REFCHK(d)) {
        return nullptr;  // object references: numpy copies them with their counts
      }
      return rule == Rule::kLast ? copy_fn<true>(PyDataType_ELSIZE(d)) : copy_fn<false>(PyDataType_ELSIZE(d));
    case Rule::kMaximum: return typed_reduce_fn<Maximum>(d);
    case Rule::kMinimum: return typed_reduce_fn<Minimum>(d);
    case Rule::kAdd: return typed_reduce_fn<Sum>(d);
    case Rule::kOther: break;
  }
  return nullptr;
}

py::object index_array(const std::vector<std::int64_t> &values) {
  npy_intp n = static_cast<npy_intp>(values.size());
  PyObject *arr = PyArray_SimpleNew(1, &n, NPY_INT64);
  if (arr == nullptr) {
    throw py::error_already_set();
  }
  std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(arr)), values.data(),
              values.size() * sizeof(std::int64_t));
  return py::reinterpret_steal<py::object>(arr);
}

void aggregate_with_numpy(PyArrayObject *bars, PyArrayObject *result, const Groups &groups,
                          const std::vector<NumpyField> &fields) {
  std::vector<std::int64_t> starts, lasts;
  Block b;
  for (std::int64_t k0 = 0; k0 < groups.count; k0 += kBlock) {
    fill_block(groups, k0, b);
    starts.insert(starts.end(), b.first, b.first + b.size);
    lasts.insert(lasts.end(), b.last, b.last + b.size);
  }
  py::object start_idx = index_array(starts);
  py::object last_idx = index_array(lasts);
  auto input = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(bars));
  auto output = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(result));
  py::slice in_use(py::int_(0), py::int_(groups.bars), py::none());
  for (const NumpyField &f : fields) {
    py::object column = input[f.name];
    py::object target = output[f.name];
    py::object value;
    if (f.rule == Rule::kFirst) {
      value = column[start_idx];
    } else if (f.rule == Rule::kLast) {
      value = column[last_idx];
    } else {
      value = f.reduceat(column[in_use], start_idx);
    }
    target[py::ellipsis()] = value;
  }
}

}  // namespace

void aggregate(PyArrayObject *bars, PyArrayObject *result, const Groups &groups,
               PyObject *table, const Ufuncs &ufuncs) {
  // Every group position must lie within the bars in use before any memory is read; only
  // unsorted times could break this, where numpy's indexing would fail the same way.
  if (groups.step == 0) {
    for (std::int64_t s : groups.starts) {
      if (s < 0 || s >= groups.bars) {
        PyErr_Format(PyExc_IndexError, "index %lld is out of bounds for %lld bars",
                     static_cast<long long>(s), static_cast<long long>(groups.bars));
        throw py::error_already_set();
      }
    }
  }
  // A copy: the rule lookups below run Python code, which may resample other record types and
  // replace the cache's entry meanwhile.
  const std::vector<FieldLayout> layouts = field_layouts(PyArray_DESCR(bars), PyArray_DESCR(result));

  // The rules are looked up at every call: the table may have changed since.
  TypedField typed[32];
  std::size_t typed_count = 0;
  std::vector<NumpyField> by_numpy;
  for (const FieldLayout &field : layouts) {
    py::object rule = py::reinterpret_steal<py::object>(PyObject_GetItem(table, field.name));
    if (!rule) {
      throw py::error_already_set();
    }
    const Rule kind = classify(rule.ptr(), ufuncs);
    ColumnFn fn = field.same_type ? typed_fn(kind, field.descr) : nullptr;
    if (fn != nullptr && typed_count < std::size(typed)) {
      typed[typed_count++] = {fn, field.in_offset, field.out_offset, PyDataType_ELSIZE(field.descr)};
    } else {
      py::object reduceat;
      if (kind != Rule::kFirst && kind != Rule::kLast) {
        reduceat = rule.attr("reduceat");  // a rule without one fails here, in field order
      }
      by_numpy.push_back({py::reinterpret_borrow<py::object>(field.name), kind, reduceat});
    }
  }

  if (typed_count != 0) {
    const char *in = PyArray_BYTES(bars);
    char *out = PyArray_BYTES(result);
    const npy_intp in_stride = PyArray_STRIDE(bars, 0);
    const npy_intp out_stride = PyArray_STRIDE(result, 0);
    Block b;
    for (std::int64_t k0 = 0; k0 < groups.count; k0 += kBlock) {
      fill_block(groups, k0, b);
      for (std::size_t i = 0; i < typed_count; ++i) {
        const TypedField &f = typed[i];
        f.fn(Column{in + f.in_offset, in_stride, out + f.out_offset, out_stride, f.size}, b, k0);
      }
    }
  }
  if (!by_numpy.empty()) {
    aggregate_with_numpy(bars, result, groups, by_numpy);
  }
}

}  // namespace resampler
