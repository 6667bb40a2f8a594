#include "ostrel/network/io_pool.h"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "ostrel/fault.h"
#include "ostrel/log.h"

namespace ostrel::network {

IoPool::IoPool(std::size_t threads, std::size_t blocking_threads)
    : ioc_(), work_(boost::asio::make_work_guard(ioc_)), blocking_(blocking_threads) {
  if (threads == 0) {
    threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  }
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // Connection handlers catch their own faults; anything else that
      // escapes one handler is logged and the thread goes on serving.
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (...) {
          LogErrorF("I/O thread: {}", FaultWithStack());
        }
      }
    });
  }
}

IoPool::~IoPool() {
  blocking_.join();
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

IoPool& IoPool::Default() {
  // Never destroyed: program singletons may still hold agents, and with them
  // sockets of this pool, while static objects are torn down at exit.
  static IoPool& pool = *new IoPool();
  return pool;
}

void IoPool::Blocking(std::function<void()> f) { boost::asio::post(blocking_, std::move(f)); }

}  // namespace ostrel::network
