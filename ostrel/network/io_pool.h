// The I/O threads of the transports: one io_context run by a few threads, plus
// a couple of threads for work that may wait on a logic module (the close
// call of a connection), so no I/O thread ever blocks.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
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

  boost::asio::io_context& context() { return ioc_; }
  // Runs f on one of the blocking threads.
  void Blocking(std::function<void()> f);

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace ostrel::network
