// Module loading shared by every extension module of the package.
//
// Each module uses multi-phase initialisation with its own create and exec slots so that:
//  - a later import (after a reload or after removal from sys.modules) yields the first module object;
//  - executing the module body into a different module object is refused;
//  - loading into a second interpreter is refused;
//  - a runtime Python of another version than the build's gets a warning.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace vk {
namespace py = pybind11;

using ModuleBody = void (*)(py::module_ &);

// `from module import name`: a missing name fails the load with ImportError, as the statement would.
inline py::object import_from(const char *module, const char *name) {
    py::module_ mod = py::module_::import(module);
    PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
    if (v == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v);
}

class ModuleLoader {
public:
    ModuleLoader(const char *full_name, const char *short_name, ModuleBody body)
        : short_name_(short_name), body_(body) {
        slots_[0] = {Py_mod_create, reinterpret_cast<void *>(&ModuleLoader::create)};
        slots_[1] = {Py_mod_exec, reinterpret_cast<void *>(&ModuleLoader::exec)};
        slots_[2] = {0, nullptr};
        def_ = PyModuleDef{PyModuleDef_HEAD_INIT, full_name, nullptr, 0, nullptr, slots_, nullptr, nullptr, nullptr};
        instance() = this;
    }

    PyObject *init() { return PyModuleDef_Init(&def_); }

private:
    static ModuleLoader *&instance() {
        static ModuleLoader *loader = nullptr;
        return loader;
    }

    static PyObject *create(PyObject *spec, PyModuleDef *) {
        ModuleLoader &self = *instance();
        PyInterpreterState *interp = PyInterpreterState_Get();
        int64_t id = PyInterpreterState_GetID(interp);
        if (self.interp_id_ == -1) {
            self.interp_id_ = id;
        } else if (id != self.interp_id_) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
            return nullptr;
        }
        if (self.module_ != nullptr) {
            Py_INCREF(self.module_);
            return self.module_;
        }
        if (!self.version_checked_) {
            self.version_checked_ = true;
            char compiled[32];
            std::snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
            const char *rt = Py_GetVersion();
            std::string runtime;
            int dots = 0;
            for (const char *p = rt; *p && *p != ' '; ++p) {
                if (*p == '.' && ++dots == 2) break;
                runtime.push_back(*p);
            }
            if (runtime != compiled) {
                if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                     "compiletime version %s of module '%.100s' does not match runtime version %s",
                                     compiled, self.def_.m_name, runtime.c_str()) < 0)
                    return nullptr;
            }
        }
        PyObject *name = PyObject_GetAttrString(spec, "name");
        if (name == nullptr) return nullptr;
        PyObject *module = PyModule_NewObject(name);
        Py_DECREF(name);
        if (module == nullptr) return nullptr;
        self.module_ = module;  // keeps one reference for the life of the process
        Py_INCREF(module);
        return module;
    }

    static int exec(PyObject *module) {
        ModuleLoader &self = *instance();
        if (self.executed_ || (self.module_ != nullptr && module != self.module_)) {
            if (self.executed_ && module == self.module_) return 0;
            PyErr_Format(PyExc_RuntimeError,
                         "Module '%s' has already been imported. Re-initialisation is not supported.",
                         self.short_name_);
            return -1;
        }
        if (self.module_ == nullptr) {
            Py_INCREF(module);
            self.module_ = module;
        }
        self.executed_ = true;
        try {
            auto m = py::reinterpret_borrow<py::module_>(module);
            self.body_(m);
            return 0;
        } catch (py::error_already_set &e) {
            e.restore();
        } catch (py::builtin_exception &e) {
            e.set_error();
        } catch (std::exception &e) {
            PyErr_SetString(PyExc_ImportError, e.what());
        }
        // A failed body leaves nothing behind, so a later import starts afresh.
        self.executed_ = false;
        Py_CLEAR(self.module_);
        return -1;
    }

    const char *short_name_;
    ModuleBody body_;
    PyModuleDef_Slot slots_[3];
    PyModuleDef def_;
    PyObject *module_ = nullptr;
    int64_t interp_id_ = -1;
    bool executed_ = false;
    bool version_checked_ = false;
};

}  // namespace vk

// Defines the module NAME at dotted path FULL; the block that follows is the module body, with `m` the module.
#define VK_MODULE(NAME, FULL)                                                                  \
    static void vk_module_body_##NAME(::pybind11::module_ &m);                                \
    static ::vk::ModuleLoader vk_module_loader_##NAME(FULL, #NAME, &vk_module_body_##NAME);  \
    extern "C" __attribute__((visibility("default"))) PyObject *PyInit_##NAME() {              \
        return vk_module_loader_##NAME.init();                                                 \
    }                                                                                          \
    static void vk_module_body_##NAME(::pybind11::module_ &m)
