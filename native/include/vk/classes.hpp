// Building ordinary Python classes whose methods are C++ functions.
//
// A class is made with `types.new_class`, so any Python class can be a base (metaclasses included) and
// instances keep their fields in `__dict__`: pickling by module path, `vars()`, subclassing from Python and
// attribute errors for unset fields come for free. Every callable parses its own arguments against a
// parameter list: by position or keyword, defaults made once, and the argument-type rule for parameters
// declared as text, list or dictionary.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vk {
namespace py = pybind11;

enum class Ty { Any, Str, List, Dict, Float };

struct Param {
    std::string name;
    Ty ty = Ty::Any;
    bool has_default = false;
    py::object def;
};

// A required parameter.
inline Param req(const char *name, Ty ty = Ty::Any) { return Param{name, ty, false, py::object()}; }
// An optional parameter; the default object is made once, here, and shared by every call.
inline Param opt(const char *name, py::object def, Ty ty = Ty::Any) { return Param{name, ty, true, std::move(def)}; }

// The arguments of one call, in parameter order; `self` is the instance (or class) for methods.
struct Call {
    py::object self;
    std::vector<py::object> a;
    py::object &operator[](size_t i) { return a[i]; }
};

using Body = std::function<py::object(Call &)>;

inline const char *type_name(Ty t) {
    switch (t) {
        case Ty::Str: return "str";
        case Ty::List: return "list";
        case Ty::Dict: return "dict";
        case Ty::Float: return "float";
        default: return "object";
    }
}

// The argument-type rule: exactly the declared type (no subtype) or None.
[[noreturn]] inline void raise_arg_type(const std::string &name, const char *expected, PyObject *given) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name.c_str(), expected, Py_TYPE(given)->tp_name);
    throw py::error_already_set();
}

inline void check_type(const std::string &name, Ty ty, py::object &v) {
    PyObject *o = v.ptr();
    if (o == Py_None) return;
    switch (ty) {
        case Ty::Any: return;
        case Ty::Str:
            if (!Py_IS_TYPE(o, &PyUnicode_Type)) raise_arg_type(name, "str", o);
            return;
        case Ty::List:
            if (!Py_IS_TYPE(o, &PyList_Type)) raise_arg_type(name, "list", o);
            return;
        case Ty::Dict:
            if (!Py_IS_TYPE(o, &PyDict_Type)) raise_arg_type(name, "dict", o);
            return;
        case Ty::Float: {
            double d = PyFloat_AsDouble(o);
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            v = py::float_(d);
            return;
        }
    }
}

inline std::string join_names(const std::vector<std::string> &names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) s += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) s += "and ";
        s += "'" + names[i] + "'";
    }
    return s;
}

[[noreturn]] inline void raise_type_error(const std::string &msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
}

// Whether the keyword text `key` is the parameter name `name`, compared with its full length.
inline bool keyword_is(PyObject *key, const std::string &name) {
    if (PyUnicode_GET_LENGTH(key) != static_cast<Py_ssize_t>(name.size())) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (PyUnicode_READ_CHAR(key, static_cast<Py_ssize_t>(i)) != static_cast<unsigned char>(name[i])) return false;
    return true;
}

// Binds positional and keyword arguments to the parameter list the way Python does for a plain function.
inline std::vector<py::object> bind_args(const std::string &fname, const std::vector<Param> &params,
                                         const py::args &args, size_t offset, const py::kwargs &kwargs,
                                         size_t shown_offset) {
    const size_t n = params.size();
    const size_t npos = args.size() - offset;
    std::vector<py::object> vals(n);
    if (npos > n) {
        size_t total = n + shown_offset, given = npos + shown_offset;
        raise_type_error(fname + "() takes " + std::to_string(total) + " positional argument" +
                         (total == 1 ? "" : "s") + " but " + std::to_string(given) +
                         (given == 1 ? " was" : " were") + " given");
    }
    for (size_t i = 0; i < npos; ++i) vals[i] = args[i + offset];
    for (auto item : kwargs) {
        // Keywords stay Python text: one with a lone surrogate has no UTF-8 form, one with NUL is no C string.
        PyObject *key = item.first.ptr();
        size_t i = 0;
        if (PyUnicode_Check(key))
            while (i < n && !keyword_is(key, params[i].name)) ++i;
        else
            i = n;
        if (i == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname.c_str(), key);
            throw py::error_already_set();
        }
        if (vals[i]) raise_type_error(fname + "() got multiple values for argument '" + params[i].name + "'");
        vals[i] = py::reinterpret_borrow<py::object>(item.second);
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < n; ++i) {
        if (vals[i]) continue;
        if (params[i].has_default)
            vals[i] = params[i].def;
        else
            missing.push_back(params[i].name);
    }
    if (!missing.empty())
        raise_type_error(fname + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                         (missing.size() == 1 ? "" : "s") + ": " + join_names(missing));
    for (size_t i = 0; i < n; ++i) check_type(params[i].name, params[i].ty, vals[i]);
    return vals;
}

// Text of a default value for a signature, or empty when it has no literal form.
inline std::string literal(const py::object &o) {
    PyObject *p = o.ptr();
    if (PyFloat_CheckExact(p) && !std::isfinite(PyFloat_AS_DOUBLE(p))) return {};  // nan/inf are no literals
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
        PyUnicode_CheckExact(p))
        return py::repr(o);
    // A container default (a shared list or dictionary) shows as its text when that reads back equal.
    try {
        py::str text = py::repr(o);
        py::object back = py::module_::import("ast").attr("literal_eval")(text);
        if (Py_IS_TYPE(back.ptr(), Py_TYPE(p)) && back.equal(o)) return text;
    } catch (py::error_already_set &) {
    }
    return {};
}

enum class Kind { Method, Static, Class, Function };

// Makes the Python callable for one C++ body. Its `__text_signature__` lets `inspect.signature` (and so
// scikit-learn's parameter introspection) see the real parameter names and defaults.
inline py::object make_callable(const std::string &qualname, const std::string &short_name,
                                std::vector<Param> params, Body body, Kind kind, const char *doc = nullptr) {
    const bool bound = kind == Kind::Method || kind == Kind::Class;
    auto fn = py::cpp_function(
        [qualname, params, body, bound](py::args args, py::kwargs kwargs) -> py::object {
            Call c;
            size_t offset = 0;
            if (bound) {
                if (args.size() == 0)
                    raise_type_error(qualname + "() missing 1 required positional argument: 'self'");
                c.self = args[0];
                offset = 1;
            }
            c.a = bind_args(qualname, params, args, offset, kwargs, offset);
            return body(c);
        },
        // pybind11 gives names such as __init__ constructor handling; the real name is set on the function below.
        py::name((short_name + "_vk").c_str()));

    std::string sig = short_name + "(";
    // The method wrapper binds the first parameter; a "$" here would make inspect drop one more.
    if (bound) sig += kind == Kind::Method ? "self" : "cls";
    for (size_t i = 0; i < params.size(); ++i) {
        if (i > 0 || bound) sig += ", ";
        sig += params[i].name;
        if (params[i].has_default) {
            // A default with no literal text shows as `...`, so the signature still reads.
            std::string lit = literal(params[i].def);
            sig += "=" + (lit.empty() ? std::string("...") : lit);
        }
    }
    sig += ")\n--\n\n";
    std::string text = sig;
    if (doc) text += doc;
    auto *cf = reinterpret_cast<PyCFunctionObject *>(fn.ptr());
    cf->m_ml->ml_name = strdup(short_name.c_str());  // lives as long as the function
    cf->m_ml->ml_doc = text.empty() ? nullptr : strdup(text.c_str());  // lives as long as the function

    PyObject *wrapped = nullptr;
    switch (kind) {
        case Kind::Method: wrapped = PyInstanceMethod_New(fn.ptr()); break;
        case Kind::Static: wrapped = PyStaticMethod_New(fn.ptr()); break;
        case Kind::Class: wrapped = PyClassMethod_New(fn.ptr()); break;
        case Kind::Function: return fn;
    }
    if (!wrapped) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(wrapped);
}

// Adds a module-level function.
inline void def_function(py::module_ &m, const char *name, std::vector<Param> params, Body body,
                         const char *doc = nullptr) {
    m.attr(name) = make_callable(name, name, std::move(params), std::move(body), Kind::Function, doc);
}

// The `__signature__` of a built class: its constructor's parameters without `self`. `inspect.signature(cls)`
// passes over constructors written in C, so notebooks' `?` and `help` would show no parameters. As a
// descriptor it answers only for its own class and for subclasses that keep the constructor; a subclass
// with a constructor of its own gets None, and inspect then reads that constructor.
inline py::object signature_descriptor(const py::object &cls, const py::object &init) {
    static py::object *type = nullptr;  // made once; lives as long as the interpreter
    if (!type) {
        py::dict ns;
        ns["__module__"] = cls.attr("__module__");
        ns["__qualname__"] = "ClassSignature";
        ns["__get__"] = make_callable(
            "ClassSignature.__get__", "__get__", {Param{"instance", Ty::Any, false, py::object()},
                                                  Param{"owner", Ty::Any, true, py::none()}},
            [](Call &c) -> py::object {
                py::object owner = c[1], defining = c.self.attr("cls");
                if (!c[0].is_none() || owner.is_none()) return py::none();
                for (auto base : owner.attr("__mro__")) {
                    if (base.is(defining)) return c.self.attr("signature");
                    py::object own = base.attr("__dict__");
                    if (own.contains("__init__") || own.contains("__new__")) return py::none();
                }
                return py::none();
            },
            Kind::Method);
        auto fill = py::cpp_function([ns](py::object target) { target.attr("update")(ns); });
        py::object t = py::module_::import("types").attr("new_class")(
            "ClassSignature", py::make_tuple(py::module_::import("builtins").attr("object")), py::none(), fill);
        type = new py::object(t);
    }
    py::object sig = py::module_::import("inspect").attr("signature")(init.attr("__func__"));
    py::list params(sig.attr("parameters").attr("values")());
    py::object d = (*type)();
    d.attr("cls") = cls;
    d.attr("signature") = sig.attr("replace")(py::arg("parameters") = params[py::slice(py::int_(1), py::none(), py::none())]);
    return d;
}

class ClassBuilder {
public:
    ClassBuilder(py::module_ m, std::string name, py::tuple bases = py::tuple())
        : module_(std::move(m)), name_(std::move(name)), bases_(std::move(bases)) {}

    ClassBuilder &doc(const char *text) {
        ns_["__doc__"] = py::str(text);
        return *this;
    }
    ClassBuilder &attr(const std::string &name, py::object value) {
        ns_[py::str(name)] = std::move(value);
        return *this;
    }
    ClassBuilder &method(const std::string &name, std::vector<Param> params, Body body, const char *doc = nullptr) {
        return add(name, std::move(params), std::move(body), Kind::Method, doc);
    }
    ClassBuilder &static_method(const std::string &name, std::vector<Param> params, Body body,
                                const char *doc = nullptr) {
        return add(name, std::move(params), std::move(body), Kind::Static, doc);
    }
    ClassBuilder &class_method(const std::string &name, std::vector<Param> params, Body body,
                               const char *doc = nullptr) {
        return add(name, std::move(params), std::move(body), Kind::Class, doc);
    }

    // Creates the class, sets it on the module and returns it.
    py::object build() {
        ns_["__module__"] = module_.attr("__name__");
        ns_["__qualname__"] = py::str(name_);
        py::dict ns = ns_;
        auto fill = py::cpp_function([ns](py::object target) { target.attr("update")(ns); });
        py::tuple bases = bases_.empty() ? py::make_tuple(py::module_::import("builtins").attr("object")) : bases_;
        py::object cls = py::module_::import("types").attr("new_class")(name_, bases, py::none(), fill);
        if (ns.contains("__init__")) cls.attr("__signature__") = signature_descriptor(cls, ns["__init__"]);
        module_.attr(name_.c_str()) = cls;
        return cls;
    }

    // The attribute name under which Python stores a class-private `__name`.
    std::string mangle(const std::string &name) const {
        if (name.size() > 2 && name.compare(0, 2, "__") == 0 && name.compare(name.size() - 2, 2, "__") != 0) {
            size_t i = 0;
            while (i < name_.size() && name_[i] == '_') ++i;
            return "_" + name_.substr(i) + name;
        }
        return name;
    }

private:
    ClassBuilder &add(const std::string &name, std::vector<Param> params, Body body, Kind kind, const char *doc) {
        std::string key = mangle(name);
        ns_[py::str(key)] = make_callable(name_ + "." + name, name, std::move(params), std::move(body), kind, doc);
        return *this;
    }

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

// An enumeration made with Python's functional enum API; members keep the given order.
inline py::object make_enum(py::module_ &m, const char *name,
                            const std::vector<std::pair<const char *, py::object>> &members,
                            const char *doc = nullptr) {
    py::list items;
    for (auto &kv : members) items.append(py::make_tuple(kv.first, kv.second));
    py::object cls = py::module_::import("enum").attr("Enum")(name, items, py::arg("module") = m.attr("__name__"),
                                                             py::arg("qualname") = name);
    if (doc) cls.attr("__doc__") = py::str(doc);
    m.attr(name) = cls;
    return cls;
}

// An exception type deriving from `base` (Exception when none is given).
inline py::object make_exception(py::module_ &m, const char *name, py::object base = py::object(),
                                 const char *doc = nullptr) {
    if (!base) base = py::reinterpret_borrow<py::object>(PyExc_Exception);
    ClassBuilder b(m, name, py::make_tuple(base));
    if (doc) b.doc(doc);
    return b.build();
}

// Raises a Python exception of type `type` with `message` from C++.
[[noreturn]] inline void raise(const py::handle &type, const std::string &message) {
    PyErr_SetObject(type.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

// Raises `type(message)` with a message built as Python text: caller text inside it may hold a lone
// surrogate, which has no UTF-8 form and so no std::string.
[[noreturn]] inline void raise(const py::handle &type, const py::str &message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}
[[noreturn]] inline void raise(const py::handle &type, const char *message) {
    raise(type, std::string(message));
}

// Raises `type(message)` with `context` as its context. Setting the context after raising keeps it also
// when the caller is itself handling an exception (raising would chain that one instead).
[[noreturn]] inline void raise_with_context(const py::handle &type, const std::string &message,
                                            py::object context) {
    PyErr_SetObject(type.ptr(), py::str(message).ptr());
    py::error_already_set raised;
    PyException_SetContext(raised.value().ptr(), context.release().ptr());
    throw raised;
}

// The truth value of `o`, with the error of a failing truth test raised.
inline bool truth(PyObject *o) {
    const int r = PyObject_IsTrue(o);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool truth(const py::handle &o) { return truth(o.ptr()); }

// `item in container`, with the container's own error raised.
inline bool contains(const py::handle &container, const py::handle &item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `s.add(item)` as Python's set.add: a failing hash or comparison raises. pybind11's add only reports it in
// its result and leaves the error set.
inline void set_add(const py::set &s, const py::handle &item) {
    if (PySet_Add(s.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

// The item of `key` in the dict `d` (borrowed), or null when there is none. A failing hash or comparison of
// the key raises: PyDict_GetItem and PyDict_GetItemString swallow it.
inline PyObject *dict_item(const py::handle &d, const py::handle &key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return v;
}
inline PyObject *dict_item(const py::handle &d, const char *key) { return dict_item(d, py::str(key)); }

// Python's hasattr and getattr with a default: only an AttributeError means "none there"; any other error
// of the lookup (a property that raises) is raised. pybind11's forms swallow every error.
inline py::object getattr_or(const py::handle &o, const char *name, const py::handle &fallback) {
    PyObject *v = PyObject_GetAttrString(o.ptr(), name);
    if (v != nullptr) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}
inline bool has_attr(const py::handle &o, const char *name) {
    PyObject *v = PyObject_GetAttrString(o.ptr(), name);
    if (v != nullptr) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// `a <op> b` as Python evaluates it, and its truth value.
inline py::object rich(const py::handle &a, const py::handle &b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline bool compares(const py::handle &a, const py::handle &b, int op) { return truth(rich(a, b, op)); }

// `a, b = value`, with the interpreter's own errors; an exact pair is read without an iterator.
inline std::pair<py::object, py::object> unpack2(const py::handle &value) {
    if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 1))};
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object got[2];
    for (int k = 0; k < 2; ++k) {
        PyObject *v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
            throw py::error_already_set();
        }
        got[k] = py::reinterpret_steal<py::object>(v);
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {got[0], got[1]};
}

}  // namespace vk
