// The I/O threads of the transports: a few threads, each running an
// io_context of its own, plus a couple of threads for work that may wait on a
// logic module (the close call of a connection), so no I/O thread ever
// blocks. A connection lives on one context: a write handed over by a logic
// thread wakes that connection's thread alone, and the I/O threads never
// hand handlers to one another (on one shared context they contended for its
// lock and woke one another for most handlers).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace ostrel::network {

class IoPool {
 public:
  // 0 threads = min(4, hardware threads).
  explicit IoPool(std::size_t threads = 0, std::size_t blocking_threads = 2);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The process's pool; lives until exit, so sockets of connections the
  // program still holds stay valid.
  static IoPool& Default();

  // One of the contexts, in turn: each new socket goes to the next thread.
  // One thread runs a context, so its executor is a connection's strand:
  // the connection's handlers run in order, without a strand's queue and lock.
  boost::asio::io_context& context();
  // Runs f on one of the blocking threads.
  void Blocking(std::function<void()> f);

 private:
  // A context run by one thread (no scheduler lock between its handlers;
  // posts from other threads stay safe) whose shutdown the pool can order.
  class Context : public boost::asio::io_context {
   public:
    Context() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
  };
  using Work = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<Work> work_;
  std::atomic<std::size_t> next_{0};
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace ostrel::network
