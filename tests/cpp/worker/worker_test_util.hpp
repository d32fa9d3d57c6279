// Helpers shared by the worker storage and transfer tests.
#pragma once

// GCC 12 misreads Asio's coroutine frame allocator when a coroutine lambda is inlined
// into its caller and warns of a new/delete mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"

namespace velmor_worker::testing_util {

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-wtest-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Recorded {
  velmor_base::log::Level level;
  std::string target;
  std::string message;
};

// Records the events of the threads it is installed on.
class RecordingLayer final : public velmor_base::log::Layer {
 public:
  bool enabled(velmor_base::log::Level, std::string_view) const override { return true; }
  void on_event(const velmor_base::log::Event& e) override {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(Recorded{e.level, std::string(e.target), e.message_text().value_or("")});
  }
  std::vector<Recorded> events() const {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  // Messages that begin with `prefix`.
  std::vector<std::string> with_prefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.message.rfind(prefix, 0) == 0) out.push_back(e.message);
    }
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<Recorded> events_;
};

// Installs a recording layer on the calling thread for the life of the object.
struct LogCapture {
  std::shared_ptr<RecordingLayer> layer = std::make_shared<RecordingLayer>();
  velmor_base::log::ThreadPipelineGuard guard = velmor_base::log::install_thread_pipeline({layer});
};

template <typename T>
T run(velmor_base::rt::Task<T> task) {
  auto loop = velmor_base::rt::make_loop();
  return velmor_base::rt::block_on(*loop, std::move(task));
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace velmor_worker::testing_util

// ASSERT_* cannot return from a coroutine; this fails the test and ends the task.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)
