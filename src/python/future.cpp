#include "python/future.hpp"

#include "python/binding.hpp"

namespace velmor {

namespace {

struct FutureObject {
  PyObject_HEAD
  PyObject* key;
};

PyObject* future_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  GilEntry mark;
  static const Param params[] = {{"key", true}};
  PyObject* parsed[1] = {nullptr};
  if (!parse_args("Future", args, kwargs, params, parsed)) return nullptr;
  if (!PyUnicode_Check(parsed[0])) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", type_name(parsed[0]).c_str());
    return nullptr;
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<FutureObject*>(self)->key = Py_NewRef(parsed[0]);
  return self;
}

void future_dealloc(PyObject* self) {
  GilEntry mark;
  Py_CLEAR(reinterpret_cast<FutureObject*>(self)->key);
  dealloc_heap_instance(self);
}

PyObject* future_key(PyObject* self, void*) {
  GilEntry mark;
  return Py_NewRef(reinterpret_cast<FutureObject*>(self)->key);
}

PyGetSetDef future_getset[] = {
    {"key", &future_key, nullptr, "The task key whose result this future stands for.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot future_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&future_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&future_dealloc)},
    {Py_tp_getset, future_getset},
    {Py_tp_doc, const_cast<char*>("Future(key)\n--\n\nThe result of a task that runs on the cluster.")},
    {0, nullptr},
};

PyType_Spec future_spec = {
    "Future",
    sizeof(FutureObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    future_slots,
};

HeapTypeCell g_future(&future_spec);

}  // namespace

PyObject* future_class() { return g_future.get(); }

}  // namespace velmor
