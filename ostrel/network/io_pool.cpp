#include "ostrel/network/io_pool.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "ostrel/fault.h"
#include "ostrel/log.h"

namespace ostrel::network {

IoPool::IoPool(std::size_t threads, std::size_t blocking_threads) : blocking_(blocking_threads) {
  if (threads == 0) {
    threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  }
  contexts_.reserve(threads);
  work_.reserve(threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    // A context opens its reactor's descriptors (epoll, eventfd, timerfd) at
    // its first socket or timer; opened here, an accept that meets a process
    // out of descriptors backs off instead of throwing from the context.
    boost::asio::ip::tcp::socket socket(*contexts_.back());
    boost::asio::steady_timer timer(*contexts_.back());
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([ioc = contexts_[i].get()] {
      // Connection handlers catch their own faults; anything else that
      // escapes one handler is logged and the thread goes on serving.
      for (;;) {
        try {
          ioc->run();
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
  for (auto& w : work_) w.reset();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  // A pending handler of one context may own a socket or timer of another:
  // every context drops its handlers before any is destroyed.
  for (auto& c : contexts_) c->shutdown();
}

boost::asio::io_context& IoPool::context() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

IoPool& IoPool::Default() {
  // Never destroyed: program singletons may still hold agents, and with them
  // sockets of this pool, while static objects are torn down at exit.
  static IoPool& pool = *new IoPool();
  return pool;
}

void IoPool::Blocking(std::function<void()> f) { boost::asio::post(blocking_, std::move(f)); }

}  // namespace ostrel::network
