/*
 * Starts and names OS threads, and runs an event loop on a thread of its own. One spawn_thread
 * returns a std::thread; the other takes a stack size, goes through pthreads and returns an
 * OsThread, which must be joined or detached before it is destroyed or assigned over.
 * LoopThread.start creates a loop, keeps it open and runs it on a new thread; stop ends the loop
 * and joins that thread. Failures to create a thread come back as error text.
 */
#include "base/runtime/loop.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>

#include <boost/system/system_error.hpp>

#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"

namespace velmor_base::rt {

std::string os_thread_name(std::string_view name) {
  // Linux allows 16 bytes for a thread name including the terminating NUL, and rejects longer
  // names outright.
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  // name[cut] is the first byte dropped. With 14 ASCII bytes before a two-byte character, name[15]
  // is a continuation byte, so cut falls to 14 and the whole character goes.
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

OsThread& OsThread::operator=(OsThread&& o) noexcept {
  if (this != &o) {
    if (joinable_) std::terminate();
    handle_ = o.handle_;
    joinable_ = std::exchange(o.joinable_, false);
  }
  return *this;
}

OsThread::~OsThread() {
  if (joinable_) std::terminate();
}

void OsThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

// False once joined or detached, because the system may then reuse the handle for another thread.
bool OsThread::is_current() const {
  return joinable_ && pthread_equal(static_cast<pthread_t>(handle_), pthread_self()) != 0;
}

void OsThread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(static_cast<pthread_t>(handle_));
}

namespace {
struct ThreadStart {
  std::string name;
  UniqueFunction body;
};

void* os_thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  if (!start->name.empty()) set_current_thread_name(start->name);
  start->body();
  return nullptr;
}
}  // namespace

Result<OsThread, std::string> spawn_thread(std::string name, UniqueFunction body, std::size_t stack_size) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return Err(std::string("cannot start thread: ") + std::generic_category().message(rc));
  }
  const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  std::size_t size = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
  // Rounds up to whole pages: 20000 bytes with 4096-byte pages become 5 pages, 20480.
  size = (size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) * static_cast<std::size_t>(page);
  pthread_attr_setstacksize(&attr, size);
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  pthread_t handle{};
  int rc = pthread_create(&handle, &attr, &os_thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Err(std::string("cannot start thread: ") + std::generic_category().message(rc));
  // The new thread now owns the block and frees it in os_thread_main; had creation failed, the
  // unique_ptr would have freed it here.
  start.release();
  OsThread t;
  t.handle_ = static_cast<unsigned long>(handle);
  t.joinable_ = true;
  return t;
}

namespace detail {
// The error text is cut: an exception may carry a value's bytes.
void report_task_end(std::exception_ptr e, std::string_view what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // An aborted operation is how a cancelled task normally ends, so it isn't logged.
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
  // Without this work guard, run() would return as soon as the loop had nothing to do, ending the
  // thread.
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
  // Only after the join may the loop go, since the thread runs it through a raw pointer.
  loop_.reset();
}

}  // namespace velmor_base::rt
