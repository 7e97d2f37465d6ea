// Test helpers: a gRPC server on 127.0.0.1 with its own worker pool, and a runner for
// the Python client scenarios next to the tests.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "grpc_h2/server.hpp"

namespace grpc_h2 {

class TestServer {
 public:
  explicit TestServer(int threads = 4) : server_(std::make_unique<Server>(io_, 2)), threads_(threads) {}
  ~TestServer() {
    work_.reset();
    io_.stop();
    for (auto& t : pool_) t.join();
    server_.reset();
  }

  Server& server() { return *server_; }
  asio::io_context& io() { return io_; }
  std::uint16_t port() const { return server_->port(); }

  void start() {
    auto st = server_->bind("127.0.0.1", 0);
    if (!st.ok()) throw std::runtime_error(st.error().joined());
    asio::co_spawn(io_, server_->serve(), asio::detached);
    for (int i = 0; i < threads_; ++i) pool_.emplace_back([this] { io_.run(); });
  }

  // Waits (up to 20 s) until `done` holds; returns whether it did.
  static bool wait_for(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Waits until no connection and no stream is open; returns the last counts seen.
  Server::Stats wait_until_idle() {
    wait_for([this] {
      const auto s = server_->stats();
      return s.connections == 0 && s.streams == 0;
    });
    return server_->stats();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<Server> server_;
  int threads_;
  std::vector<std::thread> pool_;
};

struct PythonResult {
  int status = -1;
  std::string output;
};

// Runs `/usr/bin/python3 <script> <scenario> <port> [extra]`, the script's path taken
// from the source tree's root.
inline PythonResult run_python(const std::string& script, const std::string& scenario, std::uint16_t port,
                               const std::string& extra = "") {
  const std::string cmd = std::string("/usr/bin/python3 ") + TORVO_SOURCE_DIR + "/" + script +
                          " " + scenario + " " + std::to_string(port) + " " + extra + " 2>&1";
  PythonResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int rc = pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

}  // namespace grpc_h2
