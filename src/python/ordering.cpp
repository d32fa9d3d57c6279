// Module functions `dask_order` and `order_structured`: the static task ordering for
// graphs whose dependencies the caller has already resolved to integer ids.
#include <Python.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <limits>
#include <type_traits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "core/order.hpp"
#include "core/order_streaming.hpp"
#include "python/binding.hpp"
#include "python/ordering.hpp"

namespace velmor {
namespace {

namespace order = velmor_core::order;
namespace streaming = velmor_core::order_streaming;

// A sequence's reported length is not trusted for allocation: reserve at most this many
// items up front and grow with what is actually read.
constexpr size_t kMaxReserve = size_t{1} << 20;

// A sequence that reports 5,000,000 items reserves room for 1,048,576, and `push_back` grows the
// vector past that. Callers pass lengths already checked to be non-negative, because the cast
// would turn a negative one into a huge count.
size_t reserve_for(Py_ssize_t n) { return std::min(static_cast<size_t>(n), kMaxReserve); }

// Appends the argument's name to the Python exception already in flight, so the user learns which
// parameter failed. Call it only after an exception has been set.
void note(const char* name) { add_note_to_current(std::string("while processing '") + name + "'"); }

// Keys copied into one buffer, so the ordering can run without the interpreter lock and
// without one allocation per key.
struct KeyArena {
  // The UTF-8 of the keys back to back, without separators. Keys "ab" and "c" give "abc".
  std::string bytes;
  // Exclusive end offset of each key in `bytes`: {2, 3} for "ab" and "c". Offsets, unlike
  // pointers, stay right while `bytes` reallocates during reading.
  std::vector<size_t> ends;
  // Empty until `finish` runs. The views point into `bytes`, so after that the arena must be
  // neither moved nor appended to.
  std::vector<std::string_view> views;

  // Called once the arena sits where it stays: moving a short string moves its bytes.
  void finish() {
    // `finish` appends to `views`, so it must run exactly once per arena; a second call would list
    // each key twice.
    views.reserve(ends.size());
    size_t start = 0;
    for (size_t end : ends) {
      views.emplace_back(bytes.data() + start, end - start);
      // Each key starts where the previous one ended. Ends {2, 3} give the ranges 0 to 2 and 2 to
      // 3, and an empty key repeats the previous end and yields a view of length zero.
      start = end;
    }
  }
};

// A Python str satisfies the sequence protocol, so without this test "abc" would be read as the
// three keys "a", "b" and "c". True means that the TypeError is set and the caller must give up.
bool refuse_text(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) return false;
  PyErr_SetString(PyExc_TypeError, "a text cannot be taken as a sequence");
  note(name);
  return true;
}

// The common gate of the sequence readers: it gives the length, or nullopt with an exception set
// and the argument named. Text is refused first because it would pass the sequence check that
// follows.
std::optional<Py_ssize_t> sequence_length(PyObject* obj, const char* name) {
  if (refuse_text(obj, name)) return std::nullopt;
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name(obj).c_str());
    note(name);
    return std::nullopt;
  }
  // This may run a `__len__` written in Python, which can raise; a negative result means that an
  // exception is already set.
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    note(name);
    return std::nullopt;
  }
  return n;
}

// Copies the keys into an arena but leaves `views` empty, since the arena still moves on its way
// out. The caller has to run `finish` once the returned object is in its final place.
std::optional<KeyArena> key_seq(PyObject* obj, const char* name) {
  auto n = sequence_length(obj, name);
  if (!n) return std::nullopt;
  KeyArena arena;
  arena.ends.reserve(reserve_for(*n));
  // The loop trusts the length read at the start. If the sequence shrinks meanwhile, the item
  // lookup raises and the whole conversion fails, so a short list of keys is not returned.
  for (Py_ssize_t i = 0; i < *n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) {
      note(name);
      return std::nullopt;
    }
    if (!PyUnicode_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", type_name(item.get()).c_str());
      note(name);
      return std::nullopt;
    }
    Py_ssize_t len = 0;
    // The pointer belongs to the str object, which `item` may be the last to hold, so the bytes
    // are copied before the iteration ends. The call fails for text that has no UTF-8 form, such
    // as a lone surrogate.
    const char* p = PyUnicode_AsUTF8AndSize(item.get(), &len);
    if (p == nullptr) {
      note(name);
      return std::nullopt;
    }
    arena.bytes.append(p, static_cast<size_t>(len));
    arena.ends.push_back(arena.bytes.size());
  }
  return arena;
}

// A buffer held for the duration of one conversion.
class HeldBuffer {
 public:
  HeldBuffer() = default;
  // Copying is disabled because two holders of one view would release it twice.
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() {
    // Releasing a buffer needs the interpreter lock, so a HeldBuffer must not outlive the part of
    // a function that holds it.
    if (held_) PyBuffer_Release(&view_);
  }
  bool get(PyObject* obj) {
    // This request takes read-only memory and any stride layout, so slices such as `a[::2]` are
    // accepted too, and it asks for the format string that the callers inspect. `held_` is set
    // only after success, so a failed request releases nothing.
    if (PyObject_GetBuffer(obj, &view_, PyBUF_FULL_RO) < 0) return false;
    held_ = true;
    return true;
  }
  Py_buffer& view() { return view_; }

  // The buffer's bytes in row-major order, copied into `out` (sized by the caller).
  bool copy_to(void* out) {
    // `view_.len` counts the bytes of the logical items, not the memory they span, so `out` needs
    // exactly that many bytes even for a strided view.
    return PyBuffer_ToContiguous(out, &view_, view_.len, 'C') == 0;
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Integer item format of a buffer in this machine's byte order: the type character, or
// 0 for anything else (a missing format means unsigned bytes).
char native_int_format(const Py_buffer& view) {
  const char* f = view.format ? view.format : "B";
  // Only prefixes taken as native order are skipped. "<q" gives 'q', while ">q" keeps its prefix,
  // fails the one-character test below and returns 0, which sends `uint_seq` to its item-by-item
  // path.
  if (f[0] == '@' || f[0] == '=' || f[0] == '<') ++f;
  // The empty-string test comes first so that `f[1]` is not read past the terminator. Repeat
  // counts and struct formats such as "2i" are longer than one character and are turned down here.
  if (f[0] == '\0' || f[1] != '\0') return 0;
  return std::strchr("bBhHiIlLqQnN", f[0]) ? f[0] : 0;
}

// 'L' is accepted only behind '=' or '<', where the format language fixes it at four bytes. A bare
// "L" or "@L" means the platform's unsigned long, whose width varies, and is refused.
bool format_is_u32(const Py_buffer& view) {
  const char* f = view.format ? view.format : "B";
  if (std::strcmp(f, "I") == 0 || std::strcmp(f, "@I") == 0 || std::strcmp(f, "=I") == 0 ||
      std::strcmp(f, "<I") == 0 || std::strcmp(f, "=L") == 0 || std::strcmp(f, "<L") == 0) {
    return view.itemsize == 4;
  }
  return false;
}

}  // namespace

namespace dask_order {

// Reads an object as an owned array of unsigned 32-bit values through the buffer
// protocol; an empty object needs no buffer.
std::optional<std::vector<uint32_t>> u32_buffer(PyObject* obj) {
  // An empty object returns before its buffer is requested, so neither its item format nor its
  // alignment matters. Errors raised here carry no argument name; `dep_array` adds it.
  const Py_ssize_t n = PyObject_Size(obj);
  if (n < 0) return std::nullopt;
  if (n == 0) return std::vector<uint32_t>{};
  HeldBuffer buf;
  if (!buf.get(obj)) return std::nullopt;
  if (!format_is_u32(buf.view())) {
    PyErr_SetString(PyExc_BufferError, "buffer contents are not compatible with u32");
    return std::nullopt;
  }
  if (reinterpret_cast<uintptr_t>(buf.view().buf) % 4 != 0) {
    PyErr_SetString(PyExc_BufferError, "buffer contents are insufficiently aligned for u32");
    return std::nullopt;
  }
  // The length comes from the byte count and not from `n`, so a 3 by 2 array, whose `n` is 3,
  // yields its 6 values in row-major order.
  std::vector<uint32_t> out(static_cast<size_t>(buf.view().len) / 4);
  if (!buf.copy_to(out.data())) return std::nullopt;
  return out;
}

}  // namespace dask_order

namespace {

// Returns one byte per flag, 0 or 1. Only buffers of format "?" take the bulk path; other buffers,
// such as unsigned bytes, fall through to the loop, where `arg_bool` judges each item.
std::optional<std::vector<uint8_t>> bool_seq(PyObject* obj, const char* name) {
  auto n = sequence_length(obj, name);
  if (!n) return std::nullopt;
  std::vector<uint8_t> out;
  // Boolean arrays (numpy "?") are read in bulk.
  if (*n > 0 && PyObject_CheckBuffer(obj)) {
    HeldBuffer buf;
    if (!buf.get(obj)) {
      note(name);
      return std::nullopt;
    }
    const char* f = buf.view().format ? buf.view().format : "B";
    // Items of one byte have no byte order, so the big-endian prefixes are skipped here as well,
    // unlike in `native_int_format`.
    if (f[0] == '@' || f[0] == '=' || f[0] == '<' || f[0] == '>' || f[0] == '!') ++f;
    if (std::strcmp(f, "?") == 0 && buf.view().itemsize == 1) {
      out.resize(static_cast<size_t>(buf.view().len));
      if (!buf.copy_to(out.data())) {
        note(name);
        return std::nullopt;
      }
      // The exporter's memory may hold nonzero bytes other than 1, so they are normalised to match
      // what the item loop produces.
      for (auto& b : out) b = b != 0;
      return out;
    }
  }
  out.reserve(reserve_for(*n));
  for (Py_ssize_t i = 0; i < *n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) {
      note(name);
      return std::nullopt;
    }
    auto b = arg_bool(item.get(), name);
    if (!b) return std::nullopt;
    out.push_back(*b ? 1 : 0);
  }
  return out;
}

// Converts packed `Src` items to `Dst` and stops at the first one out of range with OverflowError
// set. By then `out` is sized and partly filled, so callers must discard it on false.
template <typename Src, typename Dst>
bool convert_items(const std::vector<unsigned char>& raw, uint64_t max, std::vector<Dst>& out) {
  const size_t count = raw.size() / sizeof(Src);
  out.resize(count);
  for (size_t i = 0; i < count; ++i) {
    Src v;
    // The raw bytes are copied into a real `Src` because reading them through a cast pointer would
    // break the aliasing rules.
    std::memcpy(&v, raw.data() + i * sizeof(Src), sizeof(Src));
    if constexpr (std::is_signed_v<Src>) {
      // Negatives must be caught before the unsigned comparison below, where -1 would become
      // 18446744073709551615. That value would even pass when `max` is the 64-bit maximum.
      if (v < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
        return false;
      }
    }
    // With a 32-bit `Dst`, 4294967295 passes and 4294967296 is refused. With a 64-bit `Dst` the
    // test cannot fail.
    if (static_cast<uint64_t>(v) > max) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    out[i] = static_cast<Dst>(v);
  }
  return true;
}

// Integer arrays (numpy, array.array) are read in bulk through their buffer; any other
// sequence item by item. Both apply the same range checks.
template <typename Dst>
std::optional<std::vector<Dst>> uint_seq(PyObject* obj, const char* name) {
  constexpr uint64_t max = std::numeric_limits<Dst>::max();
  auto n = sequence_length(obj, name);
  if (!n) return std::nullopt;
  std::vector<Dst> out;
  if (*n > 0 && PyObject_CheckBuffer(obj)) {
    HeldBuffer buf;
    if (!buf.get(obj)) {
      note(name);
      return std::nullopt;
    }
    const char f = native_int_format(buf.view());
    // Formats that are not plain native integers, floats for instance, leave this block, which
    // releases the buffer, and are then judged item by item.
    if (f != 0) {
      std::vector<unsigned char> raw(static_cast<size_t>(buf.view().len));
      if (!buf.copy_to(raw.data())) {
        note(name);
        return std::nullopt;
      }
      const auto size = buf.view().itemsize;
      bool ok = false;
      // The letter decides only the sign. The width comes from the item size, because 'l' is 4
      // bytes on some platforms and 8 on others.
      const bool is_signed = f == 'b' || f == 'h' || f == 'i' || f == 'l' || f == 'q' || f == 'n';
      switch (size) {
        case 1: ok = is_signed ? convert_items<int8_t>(raw, max, out) : convert_items<uint8_t>(raw, max, out); break;
        case 2: ok = is_signed ? convert_items<int16_t>(raw, max, out) : convert_items<uint16_t>(raw, max, out); break;
        case 4: ok = is_signed ? convert_items<int32_t>(raw, max, out) : convert_items<uint32_t>(raw, max, out); break;
        case 8: ok = is_signed ? convert_items<int64_t>(raw, max, out) : convert_items<uint64_t>(raw, max, out); break;
        default:
          PyErr_SetString(PyExc_TypeError, "unsupported integer item size");
          break;
      }
      if (!ok) {
        note(name);
        return std::nullopt;
      }
      return out;
    }
  }
  // Items go through the interpreter's integer protocol (`__index__`), so numpy integer
  // scalars count as integers, and floats and texts do not.
  out.reserve(reserve_for(*n));
  for (Py_ssize_t i = 0; i < *n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) {
      note(name);
      return std::nullopt;
    }
    std::optional<Dst> v;
    // `Dst` is meant to be `uint32_t` or `uint64_t`; a type of any other size would go to the
    // 64-bit reader.
    if constexpr (sizeof(Dst) == 4) {
      v = arg_u32(item.get(), name);
    } else {
      v = arg_u64(item.get(), name);
    }
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// dep_ends and dep_targets of dask_order: a buffer must hold unsigned 32-bit items; any
// other sequence is read item by item as integers.
std::optional<std::vector<uint32_t>> dep_array(PyObject* obj, const char* name) {
  // Objects with a buffer are committed to the strict path: an int64 numpy array raises
  // BufferError here, although `uint_seq`, used by `order_structured`, would convert it.
  if (PyObject_CheckBuffer(obj)) {
    auto out = dask_order::u32_buffer(obj);
    if (!out) note(name);
    return out;
  }
  return uint_seq<uint32_t>(obj, name);
}

PyObject* priorities_list(const std::vector<uint64_t>& prio) {
  // The new list starts with null slots. If creating a number fails midway, `PyRef` frees the
  // partly filled list, which Python permits.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(prio.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < prio.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(prio[i]);
    if (v == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v);  // steals v
  }
  return list.release();
}

PyObject* raise_order_error(const order::OrderError& err) {
  return raise(PyErrorKind::Runtime, err.display());
}

PyObject* dask_order_impl(PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {
      {"keys", true}, {"dep_ends", true}, {"dep_targets", true}, {"is_task", true}, {"external_keys", true}};
  // `a[i]` belongs to `params[i]`, so the array length, the table and the indexes used below must
  // change together.
  PyObject* a[5];
  if (!parse_args("dask_order", args, kwargs, params, a)) return nullptr;
  // Arguments are converted in the order keys, is_task, external_keys, dep_ends, dep_targets. When
  // several are bad, the first in this order is the one reported.
  auto keys = key_seq(a[0], "keys");
  if (!keys) return nullptr;
  auto is_task = bool_seq(a[3], "is_task");
  if (!is_task) return nullptr;
  auto external = key_seq(a[4], "external_keys");
  if (!external) return nullptr;
  // Both arenas now sit inside their optionals for the rest of the call, so their views can be
  // built. They must exist before the ordering reads them.
  keys->finish();
  external->finish();
  auto dep_ends = dep_array(a[1], "dep_ends");
  if (!dep_ends) return nullptr;
  auto dep_targets = dep_array(a[2], "dep_targets");
  if (!dep_targets) return nullptr;
  // Declared outside the block so that the outcome survives it: the ordering runs without the
  // interpreter lock, while raising and list building need it back.
  std::optional<velmor_base::Result<std::vector<uint64_t>, order::OrderError>> result;
  {
    // No Python object may be touched while this guard lives. The ordering works only on C++
    // copies, so other threads changing the original arguments cannot affect it.
    GilRelease unlocked;
    result.emplace(order::order_indexed(keys->views, *dep_ends, *dep_targets, *is_task, external->views));
  }
  if (!result->ok()) return raise_order_error(result->error());
  return priorities_list(result->value());
}

// Computes the classic order first and then, unless `mode` is "off", hands it to the streaming
// selector, which returns the priorities to use together with the figures for `info`.
PyObject* order_structured_impl(PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"keys", true},       {"dep_ends", true},   {"dep_targets", true},
                                     {"external_keys", true}, {"layers", true}, {"coord_offs", true},
                                     {"coord_vals", true}, {"nbytes", true},     {"mode", false}};
  PyObject* a[9];
  if (!parse_args("order_structured", args, kwargs, params, a)) return nullptr;
  auto keys = key_seq(a[0], "keys");
  if (!keys) return nullptr;
  auto dep_ends = uint_seq<uint32_t>(a[1], "dep_ends");
  if (!dep_ends) return nullptr;
  auto dep_targets = uint_seq<uint32_t>(a[2], "dep_targets");
  if (!dep_targets) return nullptr;
  auto external = key_seq(a[3], "external_keys");
  if (!external) return nullptr;
  auto layers = uint_seq<uint32_t>(a[4], "layers");
  if (!layers) return nullptr;
  auto coord_offs = uint_seq<uint32_t>(a[5], "coord_offs");
  if (!coord_offs) return nullptr;
  auto coord_vals = uint_seq<uint32_t>(a[6], "coord_vals");
  if (!coord_vals) return nullptr;
  auto nbytes_u = uint_seq<uint64_t>(a[7], "nbytes");
  if (!nbytes_u) return nullptr;
  std::string mode = "auto";
  // `mode` is the one optional parameter; its slot is null when the caller leaves it out, and
  // "auto" stands.
  if (a[8] != nullptr) {
    auto m = arg_str(a[8], "mode");
    if (!m) return nullptr;
    mode = std::move(*m);
  }
  keys->finish();
  external->finish();
  // Checked after the arrays are converted, so a bad array is reported ahead of a bad mode, but
  // before the ordering work starts.
  if (mode != "off" && mode != "auto" && mode != "force") {
    return raise(PyErrorKind::Value, "mode must be 'off', 'auto' or 'force', got " + velmor_base::debug_str(mode));
  }
  // Sizes past the signed range cannot be real; they hold at the largest signed value.
  std::vector<int64_t> nbytes(nbytes_u->size());
  for (size_t i = 0; i < nbytes.size(); ++i) {
    const uint64_t v = (*nbytes_u)[i];
    // For example, 9223372036854775808 becomes 9223372036854775807, whereas a plain cast would
    // turn it negative.
    nbytes[i] = v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
  }
  nbytes_u->clear();
  // `clear` alone keeps the allocation; shrinking asks for it to be given back before the ordering
  // needs memory of its own.
  nbytes_u->shrink_to_fit();

  std::optional<velmor_base::Result<std::vector<uint64_t>, order::OrderError>> classic;
  streaming::StreamOrderResult chosen;
  {
    GilRelease unlocked;
    // This function has no `is_task` argument, so each key is flagged as a task.
    const std::vector<uint8_t> all_tasks(keys->views.size(), 1);
    classic.emplace(order::order_indexed(keys->views, *dep_ends, *dep_targets, all_tasks, external->views));
    // An error cannot be raised as a Python exception here because the lock is released; it stays
    // in `classic` until the block has ended.
    if (classic->ok()) {
      if (mode == "off") {
        chosen.priorities = std::move(classic->value());
      } else {
        const streaming::StructuredGraph graph{*dep_ends, *dep_targets, *layers, *coord_offs, *coord_vals, nbytes};
        // The classic priorities are moved away here, so later code may ask `classic` only whether
        // it succeeded and read the result from `chosen`.
        chosen = streaming::maybe_stream_order(graph, std::move(classic->value()), mode == "force");
      }
    }
  }
  if (!classic->ok()) return raise_order_error(classic->error());

  PyRef list = PyRef::steal(priorities_list(chosen.priorities));
  if (!list) return nullptr;
  PyRef info = PyRef::steal(PyDict_New());
  if (!info) return nullptr;
  PyRef algorithm = to_py_str(chosen.chosen ? "streaming" : "dask_order");
  PyRef base_peak = PyRef::steal(PyLong_FromUnsignedLongLong(chosen.base_peak));
  PyRef stream_peak = PyRef::steal(PyLong_FromUnsignedLongLong(chosen.stream_peak));
  if (!algorithm || !base_peak || !stream_peak) return nullptr;
  // The dictionary takes its own references, so the `PyRef` owners still drop theirs, and the
  // borrowed `Py_True` and `Py_False` can be passed directly.
  if (PyDict_SetItemString(info.get(), "algorithm", algorithm.get()) < 0 ||
      PyDict_SetItemString(info.get(), "attempted", chosen.attempted ? Py_True : Py_False) < 0 ||
      PyDict_SetItemString(info.get(), "base_peak", base_peak.get()) < 0 ||
      PyDict_SetItemString(info.get(), "stream_peak", stream_peak.get()) < 0) {
    return nullptr;
  }
  // `PyTuple_Pack` adds references to both objects, which is why `get` is used here and not
  // `release`.
  return PyTuple_Pack(2, list.get(), info.get());
}

// The ordering functions use no module state. `entry` turns what they throw (allocation
// failures of a large graph included) into Python exceptions.
template <PyObject* (*Impl)(PyObject*, PyObject*)>
PyObject* without_module(PyObject*, PyObject* args, PyObject* kwargs) {
  return Impl(args, kwargs);
}

// The signature line followed by "--" and a blank line is the form from which CPython derives
// `__text_signature__`. As an example of the encoding, dep_ends [0, 1, 3] with dep_targets [0, 0,
// 1] gives task 0 no dependency, task 1 task 0, and task 2 tasks 0 and 1. With three keys, id 3
// would be external_keys[0].
constexpr const char* kDaskOrderDoc =
    "dask_order(keys, dep_ends, dep_targets, is_task, external_keys)\n--\n\n"
    "Static priorities for a task graph whose dependencies are already resolved to ids.\n\n"
    "Task i is keys[i]. Its dependency ids are dep_targets[dep_ends[i-1]:dep_ends[i]]\n"
    "(from 0 for task 0); the last entry of dep_ends equals len(dep_targets). An id below\n"
    "len(keys) names a task; an id len(keys) + j names external_keys[j], data that already\n"
    "exists: external keys take part in the graph but get no priority and are left out of\n"
    "the result. is_task[i] is False for a data-only node (a value or an alias).\n"
    "dep_ends and dep_targets are unsigned 32-bit buffers (array('I'), numpy uint32 arrays)\n"
    "or sequences of integers (numpy integers included); buffers are read in bulk, which\n"
    "keeps the call cheap on graphs of millions of tasks.\n\n"
    "Returns one priority per key; a lower priority runs first. A dependency cycle raises\n"
    "RuntimeError naming the keys on it, as Dask's own ordering does; so do malformed\n"
    "arrays and duplicate external keys.";

// The default shown in the signature must match the one set in `order_structured_impl`. For
// coordinates, coord_offs [0, 2, 2, 3] gives task 0 two values, task 1 none and task 2 one, so it
// has one entry more than there are tasks.
constexpr const char* kOrderStructuredDoc =
    "order_structured(keys, dep_ends, dep_targets, external_keys, layers, coord_offs, coord_vals, nbytes, "
    "mode=\"auto\")\n--\n\n"
    "The classic static order (every key a task), replaced by the streaming order when that\n"
    "simulates to a lower sequential peak of held memory.\n\n"
    "keys, dep_ends, dep_targets and external_keys encode the graph as for dask_order.\n"
    "Per task: layers[i] is a dense layer id (4294967295 for none); the block coordinates of\n"
    "task i are coord_vals[coord_offs[i]:coord_offs[i+1]] (an empty coord_offs: no task has\n"
    "coordinates); nbytes[i] is the expected output size in bytes (0: no estimate).\n\n"
    "mode: \"off\" = classic order only; \"auto\" = keep the streaming order only if it wins\n"
    "the peak-memory simulation (the scheduler's own behaviour); \"force\" = use the\n"
    "streaming order whenever a streaming axis is inferable.\n\n"
    "Returns (priorities, info): priorities as for dask_order; info holds \"algorithm\"\n"
    "(\"streaming\" or \"dask_order\"), \"attempted\" (whether the streaming order was built\n"
    "and simulated), \"base_peak\" and \"stream_peak\" (simulated peaks in bytes, 0 when not\n"
    "attempted). It exists so that a Python harness can score the exact production\n"
    "selection on real cached workloads.";

constexpr FunctionDef kOrderingFunctions[] = {
    {"dask_order", &entry<without_module<dask_order_impl>>, kDaskOrderDoc},
    {"order_structured", &entry<without_module<order_structured_impl>>, kOrderStructuredDoc},
};

}  // namespace

// Turns the boolean of `add_functions` into the 0 or -1 convention of the C API.
int velmor_add_ordering_functions(PyObject* module) {
  return add_functions(module, kOrderingFunctions) ? 0 : -1;
}

}  // namespace velmor
