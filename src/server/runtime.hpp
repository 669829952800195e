#pragma once
// The process-wide asynchronous runtime: one io_context run by a small pool
// of threads, created on first use (the first Server.start) and stopped and
// joined at process exit. Importing the module starts nothing.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace vantro {

class Runtime {
 public:
  // Any thread. Creates the runtime and its threads on first call.
  static Runtime& get();
  boost::asio::any_io_executor executor();
  boost::asio::io_context& context() { return ioc_; }

  // Stops the io threads and joins them (exit hook; any non-io thread).
  void stop_and_join();

 private:
  Runtime();
  struct Impl;
  boost::asio::io_context ioc_;
  Impl* impl_;
};

}  // namespace vantro
