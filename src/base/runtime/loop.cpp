#include "base/runtime/loop.hpp"

#include <pthread.h>

#include <boost/system/system_error.hpp>

#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"

namespace velmor_base::rt {

std::string os_thread_name(std::string_view name) {
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  size_t cut = kMax;
  // Back off over continuation bytes so no UTF-8 sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

std::string current_thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

Result<std::thread, std::string> spawn_thread(std::string name, UniqueFunction body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      if (!name.empty()) set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return Err(std::string("cannot start thread: ") + e.what());
  }
}

namespace detail {
// The error text is cut: an exception may carry a value's bytes.
void report_task_end(std::exception_ptr e, std::string_view what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return;
    VELMOR_ERROR("velmor_base::rt", "task ended with an error", ("task", what), ("error", cut_text(err.what())));
  } catch (const std::exception& err) {
    VELMOR_ERROR("velmor_base::rt", "task ended with an error", ("task", what), ("error", cut_text(err.what())));
  } catch (...) {
    VELMOR_ERROR("velmor_base::rt", "task ended with an error", ("task", what));
  }
}
}  // namespace detail

Result<std::unique_ptr<LoopThread>, std::string> LoopThread::start(std::string name) {
  std::unique_ptr<LoopThread> t(new LoopThread());
  t->loop_ = make_loop();
  t->work_.emplace(t->loop_->get_executor());
  asio::io_context* loop = t->loop_.get();
  auto th = spawn_thread(std::move(name), [loop] { loop->run(); });
  if (!th) return Err(th.error());
  t->thread_ = std::move(*th);
  return t;
}

void LoopThread::stop() {
  if (!thread_.joinable()) return;
  work_.reset();
  loop_->stop();
  thread_.join();
}

LoopThread::~LoopThread() {
  stop();
  loop_.reset();
}

}  // namespace velmor_base::rt
