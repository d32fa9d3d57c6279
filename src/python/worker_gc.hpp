// The garbage collection a worker runs under memory pressure: Python's gc.collect, from a
// thread that may not hold the interpreter lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace velmor {

// Takes the interpreter lock, runs gc.collect() and lets the lock go: the number of objects
// collected, or the Python error's text.
velmor_base::Result<uint64_t, std::string> python_gc_collect();

}  // namespace velmor
