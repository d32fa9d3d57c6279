// Shared fixture of the embedded-interpreter tests: the main thread holds the interpreter
// lock from initialisation on; Python snippets run in a per-test globals dictionary.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pyref.hpp"
#include "python/binding.hpp"

namespace velmor_test {

using velmor::PyRef;

// The reference operations the module installs at import, for values that hold Python
// objects outside the Python layer.
inline void install_ref_ops() {
  static bool done = false;
  if (done) return;
  done = true;
  velmor_core::install_py_ref_ops(
      {[](void* o) {
         velmor::GilAcquire lock;
         Py_INCREF(static_cast<PyObject*>(o));
       },
       [](void* o) { velmor::release_ref(static_cast<PyObject*>(o)); },
       [](void* const* objs, size_t n) {
         velmor::GilAcquire lock;
         for (size_t i = 0; i < n; ++i) Py_DECREF(static_cast<PyObject*>(objs[i]));
       }});
}

// The package's pure-Python modules, importable without loading the compiled module (which
// would bring a second copy of this code into the process).
inline void expose_package_sources() {
  static bool done = false;
  if (done) return;
  done = true;
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  PyRef scope = PyRef::steal(PyDict_New());
  PyRef done_ = PyRef::steal(PyObject_CallMethod(builtins.get(), "exec", "sO", "import sys, types\n"
                     "if 'velmor' not in sys.modules:\n"
                     "  pkg = types.ModuleType('velmor')\n"
                     "  pkg.__path__ = ['" VELMOR_SOURCE_DIR "/python/velmor']\n"
                     "  sys.modules['velmor'] = pkg\n", scope.get()));
  if (!done_) PyErr_Print();
}

struct PyTest : ::testing::Test {
  void SetUp() override {
    install_ref_ops();
    expose_package_sources();
    globals = PyRef::steal(PyDict_New());
    builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    ASSERT_TRUE(globals && builtins);
    PyDict_SetItemString(globals.get(), "__builtins__", builtins.get());
    PyRef name = velmor::to_py_str("__main__");
    PyDict_SetItemString(globals.get(), "__name__", name.get());
  }
  void TearDown() override { PyErr_Clear(); }

  PyRef eval(const std::string& expr) {
    PyRef r = PyRef::steal(PyObject_CallMethod(builtins.get(), "eval", "sO", expr.c_str(), globals.get()));
    if (!r) PyErr_Print();
    return r;
  }
  void exec(const std::string& code) {
    PyRef r = PyRef::steal(PyObject_CallMethod(builtins.get(), "exec", "sO", code.c_str(), globals.get()));
    if (!r) PyErr_Print();
    ASSERT_TRUE(r) << code;
  }
  PyObject* global(const char* name) { return PyDict_GetItemString(globals.get(), name); }
  void set_global(const char* name, PyObject* v) { PyDict_SetItemString(globals.get(), name, v); }

  static std::string str_of(PyObject* o) {
    PyRef s = PyRef::steal(PyObject_Str(o));
    if (!s) {
      PyErr_Clear();
      return "<str failed>";
    }
    auto t = velmor::from_py_str(s.get());
    return t ? *t : "<not utf-8>";
  }
  static std::string bytes_of(PyObject* o) {
    char* d = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &d, &n) < 0) return {};
    return std::string(d, static_cast<size_t>(n));
  }

  // Type name and text of the pending exception, which is cleared.
  struct Raised {
    std::string type, text;
  };
  Raised take_error() {
    Raised out;
    if (!PyErr_Occurred()) return out;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
    out.type = velmor::type_name(v.get());
    out.text = str_of(v.get());
    return out;
  }

  velmor::GilEntry mark;  // as though Python had called into the module
  PyRef globals, builtins;
};

}  // namespace velmor_test
