#include "python/serialization.hpp"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "base/log.hpp"
#include "core/metric_counters.hpp"
#include "python/execution.hpp"

namespace velmor::serialization {

namespace counters = velmor_core::metric_counters;
using velmor_core::SharedBytes;

namespace {

// Per-thread callables, released as the thread ends (release_thread_references).
thread_local PyObject* t_pickle_dumps = nullptr;
thread_local PyObject* t_cloudpickle_dumps = nullptr;

PyRef cached_attr(PyObject*& slot, const char* module, const char* attr) {
  if (slot != nullptr) return PyRef::borrow(slot);
  PyRef mod = PyRef::steal(PyImport_ImportModule(module));
  if (!mod) return {};
  PyRef fn = PyRef::steal(PyObject_GetAttrString(mod.get(), attr));
  if (!fn) return {};
  slot = Py_NewRef(fn.get());
  gil::run_at_resident_end(&release_thread_references);
  return fn;
}

// A bytes result as owned bytes; an object that is not bytes raises TypeError.
bool read_bytes(PyObject* obj, std::span<const uint8_t>& out) {
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &len) < 0) return false;
  out = {reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)};
  return true;
}

PyRef call1(PyObject* fn, PyObject* arg) { return PyRef::steal(PyObject_CallFunctionObjArgs(fn, arg, nullptr)); }

// Bytes from dumps: anything not exactly readable as bytes is an error.
PyRef as_bytes_result(PyRef r) {
  if (!r) return r;
  if (!PyBytes_Check(r.get())) {
    PyErr_Format(PyExc_TypeError, "expected bytes, %s found", type_name(r.get()).c_str());
    return {};
  }
  return r;
}

}  // namespace

void release_thread_references() {
  release_slot(t_pickle_dumps);
  release_slot(t_cloudpickle_dumps);
}

PyRef pickle_dumps() { return cached_attr(t_pickle_dumps, "pickle", "dumps"); }
PyRef cloudpickle_dumps() { return cached_attr(t_cloudpickle_dumps, "cloudpickle", "dumps"); }

PyRef dumps_value(PyObject* value) {
  PyRef dumps = pickle_dumps();
  if (!dumps) return {};
  PyRef out = as_bytes_result(call1(dumps.get(), value));
  if (out) return out;
  PyErr_Clear();
  PyRef cp = cloudpickle_dumps();
  if (!cp) return {};
  return as_bytes_result(call1(cp.get(), value));
}

namespace {

thread_local PyObject* t_pickle_loads = nullptr;

void log_loads_fallback(const velmor_core::SerializedValue& value, size_t nbuf) {
  VELMOR_DEBUG("execution", fmt::format("pickle.loads with buffers missed, trying fallbacks (header={}B, buffers={})",
                                        value.header.size(), nbuf));
}

// pickle.loads(header, buffers=[...]). Out-of-band buffers go to the unpickler as views of
// the bytes where they lie (what arrived, or memory another value owns), so arrays are
// rebuilt over them without a copy: read-only, as the bytes objects they stand in for would
// be, unless lent to a caller who alone holds them; or as writable copies.
PyRef loads_with_buffers(PyObject* loads, PyObject* header, const velmor_core::SerializedValue& value,
                         execution::CallerCopy caller) {
  PyRef buffers = PyRef::steal(PyList_New(0));
  if (!buffers) return {};
  auto append = [&](velmor_core::SharedBytes b) {
    PyRef item = caller == execution::CallerCopy::Copy
                     ? PyRef::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                                  static_cast<Py_ssize_t>(b.size())))
                     : execution::make_wire_bytes(std::move(b), caller == execution::CallerCopy::Lend);
    return item && PyList_Append(buffers.get(), item.get()) == 0;
  };
  if (!value.zero_copy_buffers.empty()) {
    for (const auto& z : value.zero_copy_buffers)
      if (!append(velmor_core::SharedBytes::borrowed(std::make_shared<const velmor_core::PyObjectRef>(z.owner), z.data,
                                                     z.len, z.may_change)))
        return {};
  } else {
    for (const auto& b : value.buffers)
      if (!append(b)) return {};
  }
  PyRef args = PyRef::steal(PyTuple_Pack(1, header));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "buffers", buffers.get()) < 0) return {};
  return PyRef::steal(PyObject_Call(loads, args.get(), kwargs.get()));
}

}  // namespace

PyRef loads_value(const velmor_core::SerializedValue& value, execution::CallerCopy caller) {
  const size_t nbuf = value.zero_copy_buffers.empty() ? value.buffers.size() : value.zero_copy_buffers.size();
  PyRef loads = cached_attr(t_pickle_loads, "pickle", "loads");
  if (!loads) {
    // An import failure is the error; a module without `loads` goes to the last fallback.
    PyErr_Clear();
    PyRef pickle = PyRef::steal(PyImport_ImportModule("pickle"));
    if (!pickle) return {};
    log_loads_fallback(value, nbuf);
  }
  // The unpickler reads the header in place: every object it builds copies what it takes,
  // so a view of the value's bytes serves (a large in-band pickle is not copied first). The
  // view is released before the value can go.
  static char empty = 0;
  PyRef header = PyRef::steal(PyMemoryView_FromMemory(
      value.header.empty() ? &empty : const_cast<char*>(reinterpret_cast<const char*>(value.header.data())),
      static_cast<Py_ssize_t>(value.header.size()), PyBUF_READ));
  if (!header) return {};
  struct Release {
    PyObject* view;
    ~Release() {
      PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
      PyErr_Fetch(&t, &v, &tb);
      PyRef r = PyRef::steal(PyObject_CallMethod(view, "release", nullptr));
      if (!r) PyErr_Clear();
      PyErr_Restore(t, v, tb);
    }
  } release{header.get()};
  if (loads) {
    // Without out-of-band buffers an empty `buffers` list and none at all unpickle alike.
    PyRef result = nbuf == 0 ? call1(loads.get(), header.get()) : loads_with_buffers(loads.get(), header.get(), value, caller);
    if (result) return result;
    PyErr_Clear();
    log_loads_fallback(value, nbuf);
    result = call1(loads.get(), header.get());
    if (result) return result;
  }
  PyErr_Clear();
  PyRef cp = PyRef::steal(PyImport_ImportModule("cloudpickle"));
  if (!cp) return {};
  return PyRef::steal(PyObject_CallMethod(cp.get(), "loads", "O", header.get()));
}

// ---------------------------------------------------------------------------
// Function cache key

namespace {

// Order-dependent 64-bit mix of object identities.
inline uint64_t mix(uint64_t h, uintptr_t id) {
  h ^= static_cast<uint64_t>(id) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

inline uintptr_t ident(PyObject* o) { return reinterpret_cast<uintptr_t>(o); }

// Reads an attribute that may be absent or None; a failed read counts as absent.
PyRef optional_attr(PyObject* obj, const char* name) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!v) {
    PyErr_Clear();
    return {};
  }
  if (v.get() == Py_None) return {};
  return v;
}

PyObject* function_type() {
  static PyObject* type = nullptr;  // kept for the process: a type object is immortal enough
  if (type == nullptr) {
    PyRef types = PyRef::steal(PyImport_ImportModule("types"));
    if (!types) return nullptr;
    type = PyObject_GetAttrString(types.get(), "FunctionType");
  }
  return type;
}

// Iterates `seq`, calling fn(item) for each; false when the iteration itself raised.
template <typename F>
bool for_each_item(PyObject* seq, F&& fn) {
  PyRef it = PyRef::steal(PyObject_GetIter(seq));
  if (!it) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) fn(item);
  return !PyErr_Occurred();
}

}  // namespace

KeyOutcome func_cache_key(PyObject* func, FuncCacheKey& key, std::vector<PyRef>* held) {
  PyObject* ftype = function_type();
  if (ftype == nullptr) return KeyOutcome::Error;
  int is_fn = PyObject_IsInstance(func, ftype);
  if (is_fn < 0) return KeyOutcome::Error;
  if (is_fn == 0) return KeyOutcome::NotCacheable;
  auto hold = [&](const PyRef& o) {
    if (held) held->push_back(o);
  };
  PyRef code = PyRef::steal(PyObject_GetAttrString(func, "__code__"));
  if (!code) {
    PyErr_Clear();
    return KeyOutcome::NotCacheable;
  }
  hold(code);
  key = FuncCacheKey{};
  key.code = ident(code.get());
  uint64_t digest = 0;

  if (PyRef closure = optional_attr(func, "__closure__")) {
    hold(closure);
    key.closure = ident(closure.get());
    bool ok = for_each_item(closure.get(), [&](const PyRef& cell) {
      PyRef content = PyRef::steal(PyObject_GetAttrString(cell.get(), "cell_contents"));
      if (!content) {
        PyErr_Clear();  // an empty cell
        return;
      }
      hold(content);
      digest = mix(digest, ident(content.get()));
    });
    if (!ok) return KeyOutcome::Error;
  }
  if (PyRef d = optional_attr(func, "__defaults__")) {
    hold(d);
    key.defaults = ident(d.get());
  }
  if (PyRef kd = optional_attr(func, "__kwdefaults__")) {
    hold(kd);
    key.kwdefaults = ident(kd.get());
  }
  PyRef globals = PyRef::steal(PyObject_GetAttrString(func, "__globals__"));
  if (!globals) {
    PyErr_Clear();
    return KeyOutcome::NotCacheable;
  }
  if (!PyDict_Check(globals.get())) return KeyOutcome::NotCacheable;

  std::vector<PyRef> stack{code};
  while (!stack.empty()) {
    PyRef c = std::move(stack.back());
    stack.pop_back();
    if (PyRef names = PyRef::steal(PyObject_GetAttrString(c.get(), "co_names"))) {
      bool ok = for_each_item(names.get(), [&](const PyRef& name) {
        PyObject* v = PyDict_GetItemWithError(globals.get(), name.get());
        if (v == nullptr) {
          PyErr_Clear();  // not a global (a builtin), or an unhashable name
          return;
        }
        PyRef value = PyRef::borrow(v);
        hold(value);
        digest = mix(digest, ident(v));
      });
      if (!ok) return KeyOutcome::Error;
    } else {
      PyErr_Clear();
    }
    if (PyRef consts = PyRef::steal(PyObject_GetAttrString(c.get(), "co_consts"))) {
      bool ok = for_each_item(consts.get(), [&](const PyRef& k) {
        if (PyObject_HasAttrString(k.get(), "co_names")) stack.push_back(k);
      });
      if (!ok) return KeyOutcome::Error;
    } else {
      PyErr_Clear();
    }
  }
  key.digest = digest;
  return KeyOutcome::Key;
}

// ---------------------------------------------------------------------------
// References to __main__ in a pickle

namespace {

constexpr std::string_view kMain = "__main__";

// `copyreg._inverted_registry` (extension code -> (module, name)), kept for the process: the
// pickler names a registered global by its code alone.
PyObject* extension_registry() {
  static PyObject* registry = nullptr;
  if (registry == nullptr) {
    PyRef copyreg = PyRef::steal(PyImport_ImportModule("copyreg"));
    if (copyreg) registry = PyObject_GetAttrString(copyreg.get(), "_inverted_registry");
    if (registry != nullptr && !PyDict_Check(registry)) Py_CLEAR(registry);
    PyErr_Clear();
  }
  return registry;
}

// Whether the extension `code` stands for a global of __main__; an unknown code or a failed
// lookup counts as one (by value is the safe side).
bool extension_is_main(uint64_t code) {
  PyObject* registry = extension_registry();
  if (registry == nullptr) return true;
  PyRef k = PyRef::steal(PyLong_FromUnsignedLongLong(code));
  if (!k) {
    PyErr_Clear();
    return true;
  }
  PyObject* entry = PyDict_GetItemWithError(registry, k.get());  // borrowed
  if (entry == nullptr || !PyTuple_Check(entry) || PyTuple_Size(entry) != 2) {
    PyErr_Clear();
    return true;
  }
  PyObject* module = PyTuple_GetItem(entry, 0);
  Py_ssize_t n = 0;
  const char* text = PyUnicode_Check(module) ? PyUnicode_AsUTF8AndSize(module, &n) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return true;
  }
  return std::string_view(text, static_cast<size_t>(n)) == kMain;
}

// Walks a pickle's opcodes with a model of the unpickler's stack and memo that only tells apart
// the text "__main__" from everything else, which is all that decides whether a global (GLOBAL,
// INST, STACK_GLOBAL, or an extension code) belongs to __main__.
class MainScan {
 public:
  explicit MainScan(std::span<const uint8_t> p) : p_(p) {}

  MainReference run() {
    while (pos_ < p_.size()) {
      if (auto answer = step(p_[pos_++])) return *answer;
    }
    return MainReference::Undecodable;  // no STOP
  }

 private:
  // The scan's answer once an opcode decides it; none while the scan goes on.
  using Answer = std::optional<MainReference>;
  static Answer go_on(bool decoded) { return decoded ? Answer() : Answer(MainReference::Undecodable); }

  // One opcode, by family.
  Answer step(uint8_t op) {
    switch (op) {
      case '.':  // STOP
        return MainReference::No;
      case 0x80:  // PROTO
        return go_on(skip(1));
      case 0x95:  // FRAME
        return go_on(skip(8));
      case 'I': case 'L': case 'F': case 'P': case 'J': case 'K': case 'M': case 'G': case 0x8a: case 0x8b:
      case 'B': case 'C': case 0x8e: case 0x96: case 'N': case 0x88: case 0x89: case ']': case ')': case '}':
      case 0x8f: case 0x97: case 0x98:
        return go_on(value(op));
      case 'S': case 'V': case 'T': case 'X': case 'U': case 0x8c: case 0x8d:
        return go_on(text_value(op));
      case 'c': case 'i': case 0x93: case 0x82: case 0x83: case 0x84:
        return global(op);
      case '(': case '1': case 'e': case 'u': case 0x90: case 't': case 'l': case 'd': case 0x91: case 'o':
        return go_on(marked(op));
      case '0': case '2': case 'a': case 'b': case 's': case 0x85: case 'Q': case 0x86: case 'R': case 0x81:
      case 0x87: case 0x92:
        return go_on(fixed_pop(op));
      case 'g': case 'h': case 'j': case 'p': case 'q': case 'r': case 0x94:
        return go_on(memo_op(op));
      default:
        return MainReference::Undecodable;
    }
  }

  // Pushes of one value that is not text.
  bool value(uint8_t op) {
    switch (op) {
      case 'I': case 'L': case 'F': case 'P':  // INT, LONG, FLOAT, PERSID: a line
        return line() && push(kOther);
      case 'J':  // BININT
        return skip(4) && push(kOther);
      case 'K':  // BININT1
        return skip(1) && push(kOther);
      case 'M':  // BININT2
        return skip(2) && push(kOther);
      case 'G':  // BINFLOAT
        return skip(8) && push(kOther);
      case 0x8a:  // LONG1
        return counted(1) && push(kOther);
      case 0x8b:  // LONG4
        return counted(4) && push(kOther);
      case 'B':  // BINBYTES
        return counted(4) && push(kOther);
      case 'C':  // SHORT_BINBYTES
        return counted(1) && push(kOther);
      case 0x8e: case 0x96:  // BINBYTES8, BYTEARRAY8
        return counted(8) && push(kOther);
      case 0x98:  // READONLY_BUFFER
        return stack_.size() > frame_start();
      default:
        // NONE, NEWTRUE, NEWFALSE, EMPTY_LIST, EMPTY_TUPLE, EMPTY_DICT, EMPTY_SET, NEXT_BUFFER
        return push(kOther);
    }
  }

  // Text, told apart as "__main__" or not.
  bool text_value(uint8_t op) {
    switch (op) {
      case 'S': {  // STRING: a quoted literal on a line
        std::string_view t;
        if (!line(&t)) return false;
        const bool main = t.size() == kMain.size() + 2 && (t.front() == '\'' || t.front() == '"') &&
                          t.back() == t.front() && t.substr(1, kMain.size()) == kMain;
        return push(main ? kMainText : kOther);
      }
      case 'V': {  // UNICODE: a line
        std::string_view t;
        return line(&t) && push(t == kMain ? kMainText : kOther);
      }
      case 'T': case 'X':  // BINSTRING, BINUNICODE
        return text(4);
      case 'U': case 0x8c:  // SHORT_BINSTRING, SHORT_BINUNICODE
        return text(1);
      default:  // BINUNICODE8
        return text(8);
    }
  }

  // Globals: the answer is Yes as soon as one belongs to __main__.
  Answer global(uint8_t op) {
    switch (op) {
      case 'c': {  // GLOBAL: module and name lines
        std::string_view module;
        if (!line(&module) || !line()) return MainReference::Undecodable;
        if (module == kMain) return MainReference::Yes;
        return go_on(push(kOther));
      }
      case 'i': {  // INST: module and name lines, then the arguments above the mark
        std::string_view module;
        if (!line(&module) || !line()) return MainReference::Undecodable;
        if (module == kMain) return MainReference::Yes;
        return go_on(pop_mark() && push(kOther));
      }
      case 0x93: {  // STACK_GLOBAL: module and name from the stack
        if (stack_.size() < frame_start() + 2) return MainReference::Undecodable;
        const uint8_t module = stack_[stack_.size() - 2];
        if (module == kMainText) return MainReference::Yes;
        return go_on(pop(2) && push(kOther));
      }
      default: {  // EXT1, EXT2, EXT4
        const size_t n = op == 0x82 ? 1 : op == 0x83 ? 2 : 4;
        uint64_t code = 0;
        if (!little(n, code)) return MainReference::Undecodable;
        if (extension_is_main(code)) return MainReference::Yes;
        return go_on(push(kOther));
      }
    }
  }

  // Marks and what consumes them.
  bool marked(uint8_t op) {
    switch (op) {
      case '(':  // MARK
        marks_.push_back(stack_.size());
        return true;
      case '1':  // POP_MARK
        return pop_mark();
      case 'e': case 'u': case 0x90:  // APPENDS, SETITEMS, ADDITEMS
        return pop_mark() && stack_.size() > frame_start();
      default:  // TUPLE, LIST, DICT, FROZENSET, OBJ
        return pop_mark() && push(kOther);
    }
  }

  // Fixed pops.
  bool fixed_pop(uint8_t op) {
    switch (op) {
      case '0':  // POP: the top item, or the mark when the frame is empty
        if (stack_.size() > frame_start()) {
          stack_.pop_back();
          return true;
        }
        return pop_mark();
      case '2':  // DUP
        return stack_.size() > frame_start() && push(stack_.back());
      case 'a': case 'b':  // APPEND, BUILD
        return pop(1) && stack_.size() > frame_start();
      case 's':  // SETITEM
        return pop(2) && stack_.size() > frame_start();
      case 0x85: case 'Q':  // TUPLE1, BINPERSID
        return pop(1) && push(kOther);
      case 0x86: case 'R': case 0x81:  // TUPLE2, REDUCE, NEWOBJ
        return pop(2) && push(kOther);
      default:  // TUPLE3, NEWOBJ_EX
        return pop(3) && push(kOther);
    }
  }

  // The memo.
  bool memo_op(uint8_t op) {
    uint64_t i = 0;
    switch (op) {
      case 'g':  // GET: a decimal line
        return decimal_line(i) && get(i);
      case 'h': case 'j':  // BINGET, LONG_BINGET
        return little(op == 'h' ? 1 : 4, i) && get(i);
      case 'p':  // PUT: a decimal line
        return decimal_line(i) && put(i);
      case 'q': case 'r':  // BINPUT, LONG_BINPUT
        return little(op == 'q' ? 1 : 4, i) && put(i);
      default:  // MEMOIZE
        return put(memo_count_);
    }
  }

  static constexpr uint8_t kUnset = 0;
  static constexpr uint8_t kOther = 1;
  static constexpr uint8_t kMainText = 2;

  size_t frame_start() const { return marks_.empty() ? 0 : marks_.back(); }
  bool skip(size_t n) {
    if (p_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  bool little(size_t n, uint64_t& v) {
    if (p_.size() - pos_ < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p_[pos_ + i]) << (8 * i);
    pos_ += n;
    return true;
  }
  // A length of `n` bytes, then that many bytes; the bytes are returned in `out`.
  bool counted(size_t n, std::string_view* out = nullptr) {
    uint64_t len = 0;
    if (!little(n, len) || len > p_.size() - pos_) return false;
    if (out) *out = std::string_view(reinterpret_cast<const char*>(p_.data() + pos_), static_cast<size_t>(len));
    pos_ += static_cast<size_t>(len);
    return true;
  }
  bool text(size_t n) {
    std::string_view t;
    return counted(n, &t) && push(t == kMain ? kMainText : kOther);
  }
  bool line(std::string_view* out = nullptr) {
    const void* nl = std::memchr(p_.data() + pos_, '\n', p_.size() - pos_);
    if (nl == nullptr) return false;
    const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(nl) - p_.data());
    if (out) *out = std::string_view(reinterpret_cast<const char*>(p_.data() + pos_), end - pos_);
    pos_ = end + 1;
    return true;
  }
  bool decimal_line(uint64_t& v) {
    std::string_view t;
    if (!line(&t) || t.empty() || t.size() > 18) return false;
    v = 0;
    for (char ch : t) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    return true;
  }
  bool push(uint8_t t) {
    stack_.push_back(t);
    return true;
  }
  bool pop(size_t n) {
    if (stack_.size() < frame_start() + n) return false;
    stack_.resize(stack_.size() - n);
    return true;
  }
  bool pop_mark() {
    if (marks_.empty()) return false;
    stack_.resize(marks_.back());
    marks_.pop_back();
    return true;
  }
  // Memo indices of a well-formed pickle are below its length (each entry needs an opcode).
  bool put(uint64_t i) {
    if (stack_.size() <= frame_start() || i >= p_.size()) return false;
    if (i >= memo_.size()) memo_.resize(static_cast<size_t>(i) + 1, kUnset);
    if (memo_[i] == kUnset) ++memo_count_;
    memo_[i] = stack_.back();
    return true;
  }
  bool get(uint64_t i) { return i < memo_.size() && memo_[i] != kUnset && push(memo_[i]); }

  std::span<const uint8_t> p_;
  size_t pos_ = 0;
  std::vector<uint8_t> stack_;
  std::vector<size_t> marks_;
  std::vector<uint8_t> memo_;
  uint64_t memo_count_ = 0;
};

}  // namespace

MainReference pickle_names_main(std::span<const uint8_t> pickle) {
  const std::string_view all(reinterpret_cast<const char*>(pickle.data()), pickle.size());
  // Without the text anywhere, only an extension code can name __main__, and the pickler
  // writes those only for registered globals: most processes register none.
  if (all.find(kMain) == std::string_view::npos) {
    PyObject* registry = extension_registry();
    if (registry != nullptr && PyDict_Size(registry) == 0) return MainReference::No;
  }
  return MainScan(pickle).run();
}

namespace {

// A Python error taken off the thread and held, dropped unless given back.
struct HeldError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  void take() {
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
  }
  void restore() {
    PyErr_Restore(type, value, trace);
    type = value = trace = nullptr;
  }
  ~HeldError() {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
  }
};

void add_note(PyObject* exc, const char* text) {
  PyRef r = PyRef::steal(PyObject_CallMethod(exc, "add_note", "s", text));
  if (!r) PyErr_Clear();
}

// cloudpickle could not be imported (the error is set): say what it was needed for. For a
// pickle that names __main__, a ModuleNotFoundError that says so, caused by the import error;
// where pickle itself failed, pickle's error, which names what could not be pickled.
void explain_missing_cloudpickle(bool names_main, HeldError& pickle_error) {
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) return;
  HeldError import_error;
  import_error.take();
  if (!names_main && pickle_error.value != nullptr) {
    add_note(pickle_error.value, "cloudpickle, which pickles more kinds of objects, is not installed");
    pickle_error.restore();
    return;
  }
  PyErr_SetString(PyExc_ModuleNotFoundError,
                  "sending functions or classes defined in __main__ (a script's own) to workers needs cloudpickle, "
                  "which is not installed: other processes cannot import them by name");
  HeldError explained;
  explained.take();
  if (explained.value != nullptr && import_error.value != nullptr) {
    PyException_SetCause(explained.value, Py_NewRef(import_error.value));
    PyException_SetContext(explained.value, Py_NewRef(import_error.value));
  }
  explained.restore();
}

}  // namespace

std::optional<std::pair<PyRef, bool>> dumps_func_by_value(PyObject* func) {
  PyRef dumps = pickle_dumps();
  if (!dumps) return std::nullopt;
  PyRef p = as_bytes_result(call1(dumps.get(), func));
  HeldError pickle_error;
  if (p) {
    std::span<const uint8_t> b;
    if (!read_bytes(p.get(), b)) return std::nullopt;
    MainReference named = pickle_names_main(b);
    if (named == MainReference::Undecodable) {
      // Not what this process's pickler writes: the text alone decides, on the safe side.
      const std::string_view sv(reinterpret_cast<const char*>(b.data()), b.size());
      named = sv.find(kMain) == std::string_view::npos ? MainReference::No : MainReference::Yes;
    }
    if (named == MainReference::No) return std::make_pair(std::move(p), false);
  } else {
    pickle_error.take();
  }
  PyRef cp = cloudpickle_dumps();
  if (!cp) {
    explain_missing_cloudpickle(static_cast<bool>(p), pickle_error);
    return std::nullopt;
  }
  PyRef v = as_bytes_result(call1(cp.get(), func));
  if (!v) return std::nullopt;
  return std::make_pair(std::move(v), true);
}

PyRef dumps_args(PyObject* args) {
  auto pickled = dumps_func_by_value(args);
  if (!pickled) return {};
  return std::move(pickled->first);
}

// ---------------------------------------------------------------------------
// Process-wide cache

namespace {

struct KeyHash {
  size_t operator()(const FuncCacheKey& k) const noexcept {
    uint64_t h = mix(mix(mix(mix(k.digest, k.code), k.closure), k.defaults), k.kwdefaults);
    return static_cast<size_t>(h);
  }
};

struct CacheEntry {
  std::vector<PyRef> held;
  SharedBytes pickle;
};

using CacheMap = std::unordered_map<FuncCacheKey, CacheEntry, KeyHash>;

// No Python code runs and no Python reference is dropped while this lock is held.
std::shared_mutex g_cache_mu;
CacheMap g_cache;

}  // namespace

size_t func_cache_size() {
  std::shared_lock lk(g_cache_mu);
  return g_cache.size();
}

std::optional<SharedBytes> get_or_serialize_func(PyObject* func) {
  FuncCacheKey key;
  KeyOutcome outcome = func_cache_key(func, key, nullptr);
  if (outcome == KeyOutcome::Error) return std::nullopt;
  if (outcome == KeyOutcome::Key) {
    std::shared_lock lk(g_cache_mu);
    auto it = g_cache.find(key);
    if (it != g_cache.end()) {
      counters::python.func_cache_hits.fetch_add(1, std::memory_order_relaxed);
      return it->second.pickle;
    }
  }
  counters::python.func_cache_misses.fetch_add(1, std::memory_order_relaxed);
  auto pickled = dumps_func_by_value(func);
  if (!pickled) return std::nullopt;
  std::span<const uint8_t> b;
  if (!read_bytes(pickled->first.get(), b)) return std::nullopt;
  SharedBytes bytes = SharedBytes::copy_of(b);
  if (outcome != KeyOutcome::Key || !pickled->second || bytes.size() > kFuncCacheMaxPickle) return bytes;

  CacheEntry entry{{}, bytes};
  FuncCacheKey again;
  KeyOutcome second = func_cache_key(func, again, &entry.held);
  if (second == KeyOutcome::Error) return std::nullopt;
  if (second == KeyOutcome::NotCacheable) return bytes;
  CacheMap dropped;
  CacheEntry replaced;
  {
    std::unique_lock lk(g_cache_mu);
    if (g_cache.size() >= kFuncCacheCapacity) dropped.swap(g_cache);
    auto [it, inserted] = g_cache.try_emplace(again);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(entry);
  }
  // `dropped` and `replaced` release their references here, after the lock is given back.
  return bytes;
}

velmor_core::RunSpec encode_run_spec(std::span<const uint8_t> func, std::span<const uint8_t> args) {
  velmor_core::Bytes out(4 + func.size() + args.size());
  uint32_t n = static_cast<uint32_t>(func.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
  if (!func.empty()) std::memcpy(out.data() + 4, func.data(), func.size());
  if (!args.empty()) std::memcpy(out.data() + 4 + func.size(), args.data(), args.size());
  return velmor_core::RunSpec::blob(std::move(out));
}

PyRef loads_exception(std::span<const uint8_t> bytes) {
  auto as_text_error = [&]() -> PyRef {
    PyErr_Clear();
    PyRef text = to_py_str_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!text) {
      PyErr_Clear();
      text = to_py_str("");
    }
    return PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, text.get(), nullptr));
  };
  // Only pickles are unpickled: plain message text never reaches the unpickler.
  if (bytes.empty() || bytes[0] != 0x80) return as_text_error();
  PyRef cp = PyRef::steal(PyImport_ImportModule("cloudpickle"));
  if (!cp) return as_text_error();
  PyRef data = PyRef::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
  if (!data) return as_text_error();
  PyRef obj = PyRef::steal(PyObject_CallMethod(cp.get(), "loads", "O", data.get()));
  if (!obj) return as_text_error();
  if (PyExceptionInstance_Check(obj.get())) return obj;
  if (PyExceptionClass_Check(obj.get())) {
    PyRef inst = PyRef::steal(PyObject_CallNoArgs(obj.get()));
    if (inst) return inst;
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (v && tb) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return PyRef::steal(v);
  }
  PyRef msg = to_py_str("exceptions must derive from BaseException");
  return PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, msg.get(), nullptr));
}

}  // namespace velmor::serialization

namespace velmor::execution {

namespace {
// `dask.sizeof.sizeof`; a failed lookup is remembered for the thread's life.
thread_local PyObject* t_sizeof_fn = nullptr;
thread_local bool t_sizeof_looked_up = false;
// `sys.getsizeof`, and the dispatch table of `dask.sizeof.sizeof` with the entry it uses for
// plain objects (which calls `sys.getsizeof`); references kept for the thread's life.
thread_local PyObject* t_getsizeof = nullptr;
thread_local PyObject* t_sizeof_lookup = nullptr;
thread_local PyObject* t_sizeof_default = nullptr;

std::optional<int64_t> as_i64(PyObject* r) {
  if (r == nullptr) return std::nullopt;
  long long v = PyLong_AsLongLong(r);
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<int64_t>(v);
}
}  // namespace

void release_sizeof_for_thread() {
  release_slot(t_sizeof_fn);
  release_slot(t_getsizeof);
  release_slot(t_sizeof_lookup);
  release_slot(t_sizeof_default);
  t_sizeof_looked_up = false;
}

namespace {

void look_up_sizeof() {
  t_sizeof_looked_up = true;
  gil::run_at_resident_end(&release_sizeof_for_thread);
  if (PyRef mod = PyRef::steal(PyImport_ImportModule("dask.sizeof"))) {
    t_sizeof_fn = PyObject_GetAttrString(mod.get(), "sizeof");
  }
  if (t_sizeof_fn == nullptr) PyErr_Clear();
  if (PyRef sys = PyRef::steal(PyImport_ImportModule("sys"))) t_getsizeof = PyObject_GetAttrString(sys.get(), "getsizeof");
  if (t_sizeof_fn != nullptr) {
    t_sizeof_lookup = PyObject_GetAttrString(t_sizeof_fn, "_lookup");
    if (t_sizeof_lookup != nullptr && PyDict_Check(t_sizeof_lookup)) {
      t_sizeof_default = PyDict_GetItemWithError(t_sizeof_lookup, reinterpret_cast<PyObject*>(&PyBaseObject_Type));
      Py_XINCREF(t_sizeof_default);
    }
  }
  PyErr_Clear();
}

// Scalars the dispatch sizes as plain objects: asked of `sys.getsizeof` directly, without the
// dispatch's Python-level lookup, as long as the dispatch's own (cached) entry for the exact
// type is still the plain-object one, so a registration for the type is honoured.
std::optional<int64_t> plain_scalar_size(PyObject* value) {
  PyTypeObject* t = Py_TYPE(value);
  if (t != &PyLong_Type && t != &PyFloat_Type && t != &PyUnicode_Type && t != &PyBool_Type && value != Py_None) {
    return std::nullopt;
  }
  if (t_getsizeof == nullptr || t_sizeof_lookup == nullptr || t_sizeof_default == nullptr) return std::nullopt;
  PyObject* impl = PyDict_GetItemWithError(t_sizeof_lookup, reinterpret_cast<PyObject*>(t));
  if (impl != t_sizeof_default) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef r = PyRef::steal(PyObject_CallFunctionObjArgs(t_getsizeof, value, nullptr));
  if (auto v = as_i64(r.get())) return v;
  PyErr_Clear();
  return std::nullopt;
}

}  // namespace

int64_t get_sizeof(PyObject* value) {
  if (!t_sizeof_looked_up) look_up_sizeof();
  if (auto v = plain_scalar_size(value)) return *v;
  if (t_sizeof_fn != nullptr) {
    PyRef r = PyRef::steal(PyObject_CallFunctionObjArgs(t_sizeof_fn, value, nullptr));
    if (auto v = as_i64(r.get())) return *v;
    PyErr_Clear();
  }
  if (t_getsizeof != nullptr) {
    PyRef r = PyRef::steal(PyObject_CallFunctionObjArgs(t_getsizeof, value, nullptr));
    if (auto v = as_i64(r.get())) return *v;
  }
  PyErr_Clear();
  return 0;
}

}  // namespace velmor::execution
