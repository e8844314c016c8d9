#include "orbisto/signature.hpp"

#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orbisto/capi.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/imports.hpp"

namespace orbisto {
namespace {

// inspect.Parameter's kinds, by their values.
enum Kind { kPositionalOnly = 0, kPositionalOrKeyword = 1, kVarPositional = 2, kKeywordOnly = 3, kVarKeyword = 4 };

struct Parameter {
  std::string name;
  int kind;
  py::object default_value;  // null: required
};

// The PyCFunction of a pybind11 function (unwrapping a method's instancemethod) and its record.
struct Bound {
  PyCFunctionObject *function;
  py::detail::function_record *record;
};

Bound bound_of(py::handle function) {
  PyObject *f = py::detail::get_function(function).ptr();
  if (f == nullptr || !PyCFunction_Check(f)) {
    throw std::invalid_argument("not a pybind11 function");
  }
  PyObject *self = PyCFunction_GET_SELF(f);
  py::detail::function_record *record =
      self == nullptr ? nullptr : py::detail::function_record_ptr_from_PyObject(self);
  if (record == nullptr) {
    throw std::invalid_argument("not a pybind11 function");
  }
  return {reinterpret_cast<PyCFunctionObject *>(f), record};
}

// The parameters as pybind11's dispatcher takes them: positional ones up to nargs_pos (those
// before nargs_pos_only, and those without an argument record, by position only), *args at
// nargs_pos, keyword-only ones after it, **kwargs last.
std::vector<Parameter> parameters_of(const py::detail::function_record &rec) {
  const std::size_t named = rec.nargs - rec.has_args - rec.has_kwargs;
  std::vector<Parameter> parameters;
  for (std::size_t i = 0; i < named; ++i) {
    if (rec.has_args && i == rec.nargs_pos) {
      parameters.push_back({"args", kVarPositional, py::object()});
    }
    const bool recorded = i < rec.args.size() && rec.args[i].name != nullptr;
    Parameter p;
    if (recorded) {
      p.name = rec.args[i].name;
    } else if (i == 0 && rec.is_method) {
      p.name = "self";
    } else {
      p.name = "arg" + std::to_string(i - (rec.is_method ? 1 : 0));
    }
    if (i >= rec.nargs_pos) {
      p.kind = kKeywordOnly;
    } else if (i < rec.nargs_pos_only || !recorded) {
      p.kind = kPositionalOnly;
    } else {
      p.kind = kPositionalOrKeyword;
    }
    if (i < rec.args.size() && rec.args[i].value) {
      p.default_value = py::reinterpret_borrow<py::object>(rec.args[i].value);
    }
    parameters.push_back(std::move(p));
  }
  if (rec.has_args && rec.nargs_pos >= named) {
    parameters.push_back({"args", kVarPositional, py::object()});
  }
  if (rec.has_kwargs) {
    parameters.push_back({"kwargs", kVarKeyword, py::object()});
  }
  return parameters;
}

// Parameters that a Python function could have; else the module's definition is at fault.
void check_parameters(const std::vector<Parameter> &parameters, const std::string &qualname) {
  py::object is_keyword = module_attr("keyword", "iskeyword");
  std::unordered_set<std::string> seen;
  bool default_seen = false;
  for (const Parameter &p : parameters) {
    py::str name(p.name);
    if (PyUnicode_IsIdentifier(name.ptr()) != 1 || truth(is_keyword(name))) {
      throw std::invalid_argument(qualname + ": '" + p.name + "' cannot name a parameter");
    }
    if (!seen.insert(p.name).second) {
      throw std::invalid_argument(qualname + ": two parameters named '" + p.name + "'");
    }
    if (p.kind == kPositionalOnly || p.kind == kPositionalOrKeyword) {
      if (p.default_value) {
        default_seen = true;
      } else if (default_seen) {
        throw std::invalid_argument(qualname + ": the parameter '" + p.name +
                                    "' without a default follows one with a default");
      }
    }
  }
}

// The parameter list as Python writes it, "a, b=None, /, c, *args, d, **kwargs", with "None"
// for every default: what a function needs to check a call's arguments.
std::string parameter_text(const std::vector<Parameter> &parameters) {
  std::string text;
  bool star_written = false;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Parameter &p = parameters[i];
    if (!text.empty()) {
      text += ", ";
    }
    if (p.kind == kKeywordOnly && !star_written) {
      text += "*, ";
      star_written = true;
    }
    if (p.kind == kVarPositional) {
      text += "*";
      star_written = true;
    } else if (p.kind == kVarKeyword) {
      text += "**";
    }
    text += p.name;
    if (p.default_value) {
      text += "=None";
    }
    if (p.kind == kPositionalOnly &&
        (i + 1 == parameters.size() || parameters[i + 1].kind != kPositionalOnly)) {
      text += ", /";
    }
  }
  return text;
}

// The parameters for the method descriptor: (name, kind) or (name, kind, default).
py::tuple parameter_tuple(const std::vector<Parameter> &parameters) {
  py::tuple result(parameters.size());
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Parameter &p = parameters[i];
    if (p.default_value) {
      result[i] = py::make_tuple(p.name, p.kind, p.default_value);
    } else {
      result[i] = py::make_tuple(p.name, p.kind);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The function descriptor.

struct SignedMethod {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject *function;     // the pybind11 function (a PyCFunction); NULL for a fast function
  PyObject *name;         // str
  PyObject *qualname;     // str
  PyObject *module;       // str: the owner's module
  PyObject *doc;          // str, or None
  PyObject *parameters;   // tuple of (name, kind) / (name, kind, default)
  PyObject *annotations;  // dict
  PyObject *text;         // pybind11: the parameters as written in a def, defaults as None
  PyObject *refusal;      // pybind11: its text for arguments it refuses starts so
  PyObject *keywords;     // fast: the bound parameters' names, interned, in order
  PyObject *defaults;     // fast: the defaults of the last len(defaults) bound parameters
  Py_ssize_t positional_only;  // fast: the leading bound parameters that take no keyword
  PyObject *signature;    // inspect.Signature; NULL until read
  PyObject *checker;      // the Python function checking a refused call; NULL until one
  PyObject *owner;        // the class holding a method; NULL for a module function
  vectorcallfunc entry;   // fast, self checked: the entry run once the self passed the check
  PyObject *weakrefs;     // weak references to this function; NULL while none
};

PyTypeObject *g_signed_type = nullptr;  // one per module: the layer is linked into each

SignedMethod *as_signed(PyObject *self) { return reinterpret_cast<SignedMethod *>(self); }

// A function of the same parameters doing nothing, under the method's names: calling it with
// refused arguments raises Python's own error for them.
py::object make_checker(const std::string &name, py::handle qualname, py::handle module,
                        const std::string &parameters) {
  py::dict scope;
  py::str source("def " + name + parameters + ":\n    pass\n");
  module_attr("builtins", "exec")(source, scope);
  py::object checker = scope[name.c_str()];
  checker.attr("__qualname__") = qualname;
  checker.attr("__module__") = module;
  return checker;
}

PyObject *checker_of(SignedMethod *m) {
  if (m->checker == nullptr) {
    m->checker = guarded([m]() -> PyObject * {
      std::string text = "(" + utf8(m->text) + ")";
      return make_checker("checker", m->qualname, m->module, text).release().ptr();
    });
  }
  return m->checker;
}

// Raises the checker's error for the call; NULL. A call the checker accepts is a fault of the
// function's own binding.
PyObject *refuse(SignedMethod *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *checker = checker_of(m);
  if (checker == nullptr) {
    return nullptr;
  }
  PyObject *checked = PyObject_Vectorcall(checker, args, nargs, kwnames);
  if (checked != nullptr) {
    Py_DECREF(checked);
    PyErr_Format(PyExc_SystemError, "%U() refused arguments that its parameters take", m->qualname);
  }
  return nullptr;
}

// Called with the error of a failed call set. pybind11 refusing the arguments: in their place,
// the checker's error when it refuses them too, else (they bind, but a C++ parameter type
// refuses a value) a TypeError naming the types given. Any other error is left as it is.
void explain_refusal(SignedMethod *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
    return;
  }
  PyObject *raised = PyErr_GetRaisedException();
  PyObject *text = PyObject_Str(raised);
  const int refused = text == nullptr ? -1 : PyUnicode_Tailmatch(text, m->refusal, 0, PY_SSIZE_T_MAX, -1);
  Py_XDECREF(text);
  PyObject *checker = refused == 1 ? checker_of(m) : nullptr;
  if (checker == nullptr) {
    // Not pybind11's refusal, or no checker to explain it: the call's own error stands.
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return;
  }
  PyObject *checked = PyObject_Vectorcall(checker, args, nargs, kwnames);
  if (checked == nullptr) {
    Py_DECREF(raised);  // the checker's error, Python's own, stands
    return;
  }
  Py_DECREF(checked);
  Py_DECREF(raised);
  PyObject *types = PyList_New(0);
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; types != nullptr && i < nargs + keywords; ++i) {
    PyObject *given = i < nargs ? PyUnicode_FromString(Py_TYPE(args[i])->tp_name)
                                : PyUnicode_FromFormat("%U=%s", PyTuple_GET_ITEM(kwnames, i - nargs),
                                                       Py_TYPE(args[i])->tp_name);
    if (given == nullptr || PyList_Append(types, given) < 0) {
      Py_CLEAR(types);
    }
    Py_XDECREF(given);
  }
  PyObject *separator = types == nullptr ? nullptr : PyUnicode_FromString(", ");
  PyObject *joined = separator == nullptr ? nullptr : PyUnicode_Join(separator, types);
  if (joined != nullptr) {
    PyErr_Format(PyExc_TypeError, "%U() got arguments it cannot convert: (%U)", m->qualname, joined);
  }
  Py_XDECREF(joined);
  Py_XDECREF(separator);
  Py_XDECREF(types);
}

PyObject *signed_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  SignedMethod *m = as_signed(self);
  PyObject *result = PyObject_Vectorcall(m->function, args, nargsf, kwnames);
  if (result == nullptr) {
    explain_refusal(m, args, PyVectorcall_NARGS(nargsf), kwnames);
  }
  return result;
}

// A method of a class whose instances hold C++ state: its self is checked first, as the host
// checks a method descriptor's, so a None or foreign self never reaches the C++ body (where
// None would become a null pointer). True, with that TypeError set, for a self of another type;
// a call without a self is left to the parameters' own refusal.
bool refuses_self(SignedMethod *m, PyObject *self) {
  auto *owner = reinterpret_cast<PyTypeObject *>(m->owner);
  if (self == nullptr || PyObject_TypeCheck(self, owner)) {
    return false;
  }
  PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%s' objects doesn't apply to a '%s' object", m->name,
               owner->tp_name, Py_TYPE(self)->tp_name);
  return true;
}

// The method's self: the first argument, else the one given by keyword for its first parameter
// where that takes one; NULL when there is none.
PyObject *self_argument(SignedMethod *m, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > 0) {
    return args[0];
  }
  if (kwnames == nullptr || PyTuple_GET_SIZE(m->parameters) == 0) {
    return nullptr;
  }
  PyObject *first = PyTuple_GET_ITEM(m->parameters, 0);  // (name, kind[, default])
  if (PyLong_AsLong(PyTuple_GET_ITEM(first, 1)) != kPositionalOrKeyword) {
    return nullptr;
  }
  PyObject *name = PyTuple_GET_ITEM(first, 0);
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
    if (PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, k), name) == 0) {
      return args[nargs + k];
    }
  }
  return nullptr;
}

PyObject *checked_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  if (refuses_self(as_signed(self), self_argument(as_signed(self), args, nargsf, kwnames))) {
    return nullptr;
  }
  return signed_vectorcall(self, args, nargsf, kwnames);
}

// The same for a fast method.
PyObject *checked_fast_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  SignedMethod *m = as_signed(self);
  if (refuses_self(m, self_argument(m, args, nargsf, kwnames))) {
    return nullptr;
  }
  return m->entry(self, args, nargsf, kwnames);
}

PyObject *signed_get(PyObject *self, PyObject *instance, PyObject * /*owner*/) {
  if (instance == nullptr || instance == Py_None) {
    return Py_NewRef(self);
  }
  return PyMethod_New(self, instance);
}

int signed_traverse(PyObject *self, visitproc visit, void *arg) {
  SignedMethod *m = as_signed(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(m->function);
  Py_VISIT(m->name);
  Py_VISIT(m->qualname);
  Py_VISIT(m->module);
  Py_VISIT(m->doc);
  Py_VISIT(m->parameters);
  Py_VISIT(m->annotations);
  Py_VISIT(m->text);
  Py_VISIT(m->refusal);
  Py_VISIT(m->keywords);
  Py_VISIT(m->defaults);
  Py_VISIT(m->signature);
  Py_VISIT(m->checker);
  Py_VISIT(m->owner);
  return 0;
}

int signed_clear(PyObject *self) {
  SignedMethod *m = as_signed(self);
  Py_CLEAR(m->function);
  Py_CLEAR(m->name);
  Py_CLEAR(m->qualname);
  Py_CLEAR(m->module);
  Py_CLEAR(m->doc);
  Py_CLEAR(m->parameters);
  Py_CLEAR(m->annotations);
  Py_CLEAR(m->text);
  Py_CLEAR(m->refusal);
  Py_CLEAR(m->keywords);
  Py_CLEAR(m->defaults);
  Py_CLEAR(m->signature);
  Py_CLEAR(m->checker);
  Py_CLEAR(m->owner);
  return 0;
}

void signed_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_signed(self)->weakrefs != nullptr) {
    PyObject_ClearWeakRefs(self);
  }
  signed_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject *signed_repr(PyObject *self) {
  return PyUnicode_FromFormat("<function %U>", as_signed(self)->qualname);
}

PyObject *build_signature(SignedMethod *m) {
  return guarded([m]() -> PyObject * {
    py::object parameter_class = module_attr("inspect", "Parameter");
    py::object empty = parameter_class.attr("empty");
    auto annotations = py::reinterpret_borrow<py::dict>(m->annotations);
    auto annotation_of = [&](py::handle name) -> py::object {
      PyObject *found = PyDict_GetItemWithError(annotations.ptr(), name.ptr());
      if (found == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
      }
      return found == nullptr ? empty : py::reinterpret_borrow<py::object>(found);
    };
    py::list parameters;
    for (py::handle entry : py::reinterpret_borrow<py::tuple>(m->parameters)) {
      auto p = py::reinterpret_borrow<py::tuple>(entry);
      parameters.append(parameter_class(p[0], p[1],
                                        py::arg("default") = p.size() > 2 ? py::object(p[2]) : empty,
                                        py::arg("annotation") = annotation_of(p[0])));
    }
    py::object signature = module_attr("inspect", "Signature")(
        parameters, py::arg("return_annotation") = annotation_of(py::str("return")));
    return signature.release().ptr();
  });
}

PyObject *get_signature(PyObject *self, void *) {
  SignedMethod *m = as_signed(self);
  if (m->signature == nullptr) {
    m->signature = build_signature(m);
  }
  return Py_XNewRef(m->signature);
}

// What unpickling would find under the function's name: its module's attribute path along the
// qualified name, as pickle looks a function up. NULL without an error where the path leads
// nowhere (a function made inside another, "<locals>", or one no longer there), NULL with the
// error set when the lookup fails otherwise.
PyObject *found_under_name(SignedMethod *m) {
  PyObject *found = PyImport_Import(m->module);
  if (found == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_ImportError)) {
      PyErr_Clear();
    }
    return nullptr;
  }
  PyObject *dot = PyUnicode_FromString(".");
  PyObject *parts = dot == nullptr ? nullptr : PyUnicode_Split(m->qualname, dot, -1);
  Py_XDECREF(dot);
  for (Py_ssize_t i = 0; parts != nullptr && found != nullptr && i < PyList_GET_SIZE(parts); ++i) {
    PyObject *part = PyList_GET_ITEM(parts, i);
    PyObject *next = PyUnicode_EqualToUTF8(part, "<locals>") ? nullptr : PyObject_GetAttr(found, part);
    if (next == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
    }
    Py_SETREF(found, next);
  }
  if (parts == nullptr) {
    Py_CLEAR(found);
  }
  Py_XDECREF(parts);
  return found;
}

// Pickled as the host's own functions are, by name, once the name is seen to find the function
// again: a module function by its qualified name, a method as the class's attribute,
// getattr(cls, name). Else refused at once with pickle's PicklingError and text, rather than
// pickled as what the name finds now (a memoising wrapper, a property, a replacement) or as a
// name that finds nothing when loaded.
PyObject *signed_reduce(PyObject *self, PyObject * /*unused*/) {
  SignedMethod *m = as_signed(self);
  PyObject *found = found_under_name(m);
  if (found != self) {
    if (found != nullptr || !PyErr_Occurred()) {
      PyObject *error = guarded([]() { return module_attr("pickle", "PicklingError").release().ptr(); });
      if (error != nullptr) {
        PyErr_Format(error, "Can't pickle %R: it's %s as %U.%U", self,
                     found == nullptr ? "not found" : "not the same object", m->module, m->qualname);
        Py_DECREF(error);
      }
    }
    Py_XDECREF(found);
    return nullptr;
  }
  Py_DECREF(found);
  if (m->owner == nullptr) {
    return Py_NewRef(m->qualname);
  }
  PyObject *getattr_function = PyDict_GetItemString(PyEval_GetBuiltins(), "getattr");
  if (getattr_function == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "getattr");
    return nullptr;
  }
  return Py_BuildValue("O(OO)", getattr_function, m->owner, m->name);
}

// A copy, shallow or deep, is the function itself, as for the host's functions.
PyObject *signed_copy(PyObject *self, PyObject * /*unused*/) { return Py_NewRef(self); }

PyObject *signed_deepcopy(PyObject *self, PyObject * /*memo*/) { return Py_NewRef(self); }

PyMethodDef g_signed_methods[] = {
    {"__reduce__", &signed_reduce, METH_NOARGS, nullptr},
    {"__copy__", &signed_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", &signed_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The attributes, read-only, at their offsets in SignedMethod.
PyMemberDef g_signed_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(SignedMethod, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(SignedMethod, weakrefs), Py_READONLY, nullptr},
    {"__name__", Py_T_OBJECT_EX, offsetof(SignedMethod, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(SignedMethod, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(SignedMethod, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(SignedMethod, doc), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(SignedMethod, annotations), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef g_signed_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_signed_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(&signed_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(&signed_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(&signed_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(&signed_repr)},
    {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(&signed_get)},
    {Py_tp_methods, g_signed_methods},
    {Py_tp_members, g_signed_members},
    {Py_tp_getset, g_signed_getset},
    {0, nullptr},
};

PyType_Spec g_signed_spec = {
    "orbisto.method",
    sizeof(SignedMethod),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_signed_slots,
};

PyTypeObject *signed_type() {
  if (g_signed_type == nullptr) {
    g_signed_type = reinterpret_cast<PyTypeObject *>(steal(PyType_FromSpec(&g_signed_spec)).release().ptr());
  }
  return g_signed_type;
}

// A new function with the fields of `fields` (borrowed; the new one takes its own references,
// and leaves its signature to be built when read).
py::object make_signed(const SignedMethod &fields) {
  auto *m = PyObject_GC_New(SignedMethod, signed_type());
  if (m == nullptr) {
    throw py::error_already_set();
  }
  m->vectorcall = fields.vectorcall;
  m->function = Py_XNewRef(fields.function);
  m->name = Py_NewRef(fields.name);
  m->qualname = Py_NewRef(fields.qualname);
  m->module = Py_NewRef(fields.module);
  m->doc = Py_NewRef(fields.doc);
  m->parameters = Py_NewRef(fields.parameters);
  m->annotations = Py_NewRef(fields.annotations);
  m->text = Py_XNewRef(fields.text);
  m->refusal = Py_XNewRef(fields.refusal);
  m->keywords = Py_XNewRef(fields.keywords);
  m->defaults = Py_XNewRef(fields.defaults);
  m->positional_only = fields.positional_only;
  m->signature = nullptr;
  m->checker = Py_XNewRef(fields.checker);
  m->owner = Py_XNewRef(fields.owner);
  m->entry = fields.entry;
  m->weakrefs = nullptr;
  PyObject_GC_Track(m);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(m));
}

// Where a function is defined: its __qualname__, __module__, and the class holding it (none
// for a module function or one made inside another function).
struct Naming {
  py::str qualname;
  py::object module;
  py::handle owner;
};

// `name` held by the class or module `owner`.
Naming held_by(py::handle owner, const std::string &name) {
  if (PyModule_Check(owner.ptr())) {
    return {py::str(name), owner.attr("__name__"), py::handle()};
  }
  return {py::str("{}.{}").format(owner.attr("__qualname__"), name), owner.attr("__module__"), owner};
}

// `name` made inside the function `maker` of the class or module `owner`, as Python names it.
Naming made_in(py::handle owner, const std::string &maker, const std::string &name) {
  Naming of_maker = held_by(owner, maker);
  return {py::str(utf8(of_maker.qualname) + ".<locals>." + name), of_maker.module, py::handle()};
}

// A new function `name` named by `naming`, documented by `doc` (none when empty), of
// `parameters` (its (name, kind[, default]) tuples), without annotations; `fields` holds
// (borrowed) what its kind adds: its entry and what that entry binds or calls with.
py::object new_function(const Naming &naming, const std::string &name, const char *doc,
                        const py::tuple &parameters, SignedMethod fields) {
  py::str name_object(name);
  py::object doc_object = doc != nullptr && doc[0] != '\0' ? py::object(py::str(doc)) : py::object(py::none());
  py::dict annotations;
  fields.name = name_object.ptr();
  fields.qualname = naming.qualname.ptr();
  fields.module = naming.module.ptr();
  fields.doc = doc_object.ptr();
  fields.parameters = parameters.ptr();
  fields.annotations = annotations.ptr();
  fields.owner = naming.owner.ptr();
  return make_signed(fields);
}

// Whether `record`, held by `owner`, is a method of a pybind11 class, whose instances hold the
// C++ object its body runs on.
bool holds_cpp_state(const py::detail::function_record &record, py::handle owner) {
  return record.is_method && owner && PyType_Check(owner.ptr()) &&
         PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(owner.ptr()),
                          reinterpret_cast<PyTypeObject *>(py::detail::get_internals().instance_base));
}

// The function over the pybind11 function `function`, named by `naming`; its self checked for
// a pybind11 class's method and where `checks_self` asks.
py::object over_pybind11(py::object function, const Naming &naming, const std::string &name,
                         bool checks_self = false) {
  Bound bound = bound_of(function);
  if (bound.record->next != nullptr) {
    // It would be handed out as pybind11's own function, its text and its pickling pybind11's.
    throw std::invalid_argument(utf8(naming.qualname) + ": overloads have no one parameter list");
  }
  std::vector<Parameter> parameters = parameters_of(*bound.record);
  check_parameters(parameters, utf8(naming.qualname));
  py::str refusal(std::string(bound.record->name) + "(): incompatible function arguments.");
  py::str text(parameter_text(parameters));
  SignedMethod fields{};
  fields.vectorcall = checks_self || holds_cpp_state(*bound.record, naming.owner) ? &checked_vectorcall
                                                                                : &signed_vectorcall;
  fields.function = reinterpret_cast<PyObject *>(bound.function);
  fields.text = text.ptr();
  fields.refusal = refusal.ptr();
  return new_function(naming, name, bound.record->doc, parameter_tuple(parameters), fields);
}

}  // namespace

bool is_signed_method(py::handle member) {
  return g_signed_type != nullptr && Py_IS_TYPE(member.ptr(), g_signed_type);
}

py::object inspectable(py::object function, py::handle owner, const std::string &name, bool checks_self) {
  if (checks_self && !PyType_Check(owner.ptr())) {
    throw std::logic_error(name + ": only a method has a self to check");
  }
  return over_pybind11(std::move(function), held_by(owner, name), name, checks_self);
}

py::object local_function(py::object function, py::handle owner, const std::string &maker,
                          const std::string &name) {
  return over_pybind11(std::move(function), made_in(owner, maker, name), name);
}

py::object fast_function(vectorcallfunc entry, py::handle owner, const std::string &name,
                         const char *parameters, const char *doc, Py_ssize_t arity, bool checks_self) {
  Naming naming = held_by(owner, name);
  if (checks_self && !naming.owner) {
    throw std::logic_error(utf8(naming.qualname) + ": only a method has a self to check");
  }
  // Python itself reads the parameter list: its names, kinds and default objects are those
  // of a function written with it, which also checks the calls the entry refuses.
  py::object checker = make_checker(name, naming.qualname, naming.module, parameters);
  py::object signature = module_attr("inspect", "signature")(checker);
  py::object empty = module_attr("inspect", "Parameter").attr("empty");
  py::list entries;
  py::list keywords;
  Py_ssize_t positional_only = 0;
  bool plain = true;  // positional parameters only
  for (py::handle p : py::object(signature.attr("parameters")).attr("values")()) {
    const int kind = static_cast<int>(as_int64(p.attr("kind")));
    py::object default_value = p.attr("default");
    if (default_value.is(empty)) {
      entries.append(py::make_tuple(p.attr("name"), kind));
    } else {
      entries.append(py::make_tuple(p.attr("name"), kind, default_value));
    }
    if (kind != kPositionalOnly && kind != kPositionalOrKeyword) {
      plain = false;
      continue;
    }
    positional_only += kind == kPositionalOnly ? 1 : 0;
    keywords.append(py::reinterpret_steal<py::str>(interned(utf8(p.attr("name")).c_str())));
  }
  if (arity >= 0 && (!plain || static_cast<Py_ssize_t>(keywords.size()) != arity)) {
    throw std::logic_error(utf8(naming.qualname) + std::string(parameters) + ": the entry binds " +
                           std::to_string(arity) + " positional parameters");
  }
  py::object defaults = checker.attr("__defaults__");
  if (defaults.is_none()) {
    defaults = py::tuple();
  }
  py::tuple keyword_tuple(keywords);
  SignedMethod fields{};
  fields.vectorcall = checks_self ? &checked_fast_vectorcall : entry;
  fields.entry = checks_self ? entry : nullptr;
  fields.keywords = keyword_tuple.ptr();
  fields.defaults = defaults.ptr();
  fields.positional_only = positional_only;
  fields.checker = checker.ptr();
  return new_function(naming, name, doc, py::tuple(entries), fields);
}

bool bind_arguments(PyObject *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject **out, Py_ssize_t n) {
  SignedMethod *m = as_signed(function);
  if (nargs > n) {
    refuse(m, args, nargs, kwnames);
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[i] = i < nargs ? args[i] : nullptr;
  }
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject *key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t slot = -1;
    for (Py_ssize_t i = m->positional_only; i < n && slot < 0; ++i) {
      slot = PyTuple_GET_ITEM(m->keywords, i) == key ? i : -1;
    }
    for (Py_ssize_t i = m->positional_only; i < n && slot < 0; ++i) {
      slot = PyUnicode_Compare(PyTuple_GET_ITEM(m->keywords, i), key) == 0 ? i : -1;
    }
    if (slot < 0 || out[slot] != nullptr) {
      refuse(m, args, nargs, kwnames);
      return false;
    }
    out[slot] = args[nargs + k];
  }
  const Py_ssize_t first_default = n - PyTuple_GET_SIZE(m->defaults);
  for (Py_ssize_t i = nargs; i < n; ++i) {
    if (out[i] == nullptr) {
      if (i < first_default) {
        refuse(m, args, nargs, kwnames);
        return false;
      }
      out[i] = PyTuple_GET_ITEM(m->defaults, i - first_default);
    }
  }
  return true;
}

PyObject *refuse_arguments(PyObject *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return refuse(as_signed(function), args, nargs, kwnames);
}

py::object annotated(py::handle method, py::dict annotations) {
  if (!is_signed_method(method)) {
    throw std::invalid_argument("annotations are given to a method made by inspectable()");
  }
  SignedMethod *m = as_signed(method.ptr());
  py::dict copy;
  for (py::handle pair : items_of(annotations)) {
    py::handle name = PyTuple_GET_ITEM(pair.ptr(), 0);
    std::string key = utf8(name);
    bool known = key == "return";
    for (py::handle entry : py::reinterpret_borrow<py::tuple>(m->parameters)) {
      known = known || utf8(py::reinterpret_borrow<py::tuple>(entry)[0]) == key;
    }
    if (!known) {
      throw std::invalid_argument(utf8(m->qualname) + ": no parameter '" + key + "' to annotate");
    }
    copy[name] = PyTuple_GET_ITEM(pair.ptr(), 1);
  }
  SignedMethod fields = *m;
  fields.annotations = copy.ptr();
  return make_signed(fields);
}

}  // namespace orbisto
