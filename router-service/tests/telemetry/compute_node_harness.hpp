// Test harness for the compute-node client: the scriptable fake compute node
// (fake_compute_node.py, Python grpcio) as a child process, a capture of this
// process's log output, and a small multi-threaded io_context.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"

extern char** environ;

namespace compute_node_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: only reached when something is broken.
inline constexpr auto kPatience = 40s;

// Lines read from a descriptor by a thread, each stamped with its arrival time.
class LineCollector {
 public:
  struct Line {
    std::string text;
    Clock::time_point at;
    std::chrono::system_clock::time_point wall;  // the arrival on the system clock
    bool taken = false;
  };

  void start(int fd, int echo_fd = -1) {
    fd_ = fd;
    echo_fd_ = echo_fd;
    thread_ = std::thread([this] { run(); });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the first line not yet taken that contains `needle`, takes it and
  // returns it; nothing (and a test failure) after kPatience.
  std::optional<Line> take(const std::string& needle) {
    std::unique_lock lock(mu_);
    std::optional<Line> found;
    const bool ok = cv_.wait_for(lock, kPatience, [&] {
      for (auto& l : lines_) {
        if (!l.taken && l.text.find(needle) != std::string::npos) {
          l.taken = true;
          found = l;
          return true;
        }
      }
      return eof_;
    });
    if (!ok || !found) {
      std::string seen;
      for (const auto& l : lines_) seen += "\n  " + l.text + (l.taken ? "  (taken)" : "");
      ADD_FAILURE() << "no line containing \"" << needle << "\"; lines so far:" << seen;
    }
    return found;
  }

  // Waits until `n` lines contain `needle` and returns them all (in order).
  std::vector<Line> wait_count(const std::string& needle, std::size_t n) {
    std::unique_lock lock(mu_);
    std::vector<Line> got;
    cv_.wait_for(lock, kPatience, [&] {
      got.clear();
      for (auto& l : lines_)
        if (l.text.find(needle) != std::string::npos) got.push_back(l);
      return got.size() >= n || eof_;
    });
    if (got.size() < n) ADD_FAILURE() << "only " << got.size() << " lines containing \"" << needle << "\"";
    return got;
  }

  std::vector<Line> matching(const std::string& needle) const {
    std::lock_guard lock(mu_);
    std::vector<Line> got;
    for (const auto& l : lines_)
      if (l.text.find(needle) != std::string::npos) got.push_back(l);
    return got;
  }

 private:
  void run() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      if (echo_fd_ >= 0) (void)!::write(echo_fd_, buf, static_cast<std::size_t>(n));
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mu_);
          lines_.push_back({pending.substr(0, nl), Clock::now(), std::chrono::system_clock::now()});
        }
        cv_.notify_all();
        pending.erase(0, nl + 1);
      }
    }
    {
      std::lock_guard lock(mu_);
      eof_ = true;
    }
    cv_.notify_all();
  }

  int fd_ = -1;
  int echo_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  bool eof_ = false;
};

// Redirects standard output (where the log goes) into a pipe for the lifetime of the
// object; every line still reaches the real standard output.
class LogCapture {
 public:
  LogCapture() {
    support::log::init(*support::log::Filter::parse("info"), false);
    std::fflush(stdout);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    lines_.start(fds[0], saved_);
    read_fd_ = fds[0];
  }
  ~LogCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);  // closes the pipe's last write end
    lines_.join();
    ::close(read_fd_);
    ::close(saved_);
  }
  LineCollector& lines() { return lines_; }

 private:
  int saved_ = -1;
  int read_fd_ = -1;
  LineCollector lines_;
};

// The fake compute node as a child process.
class FakeComputeNode {
 public:
  explicit FakeComputeNode(int port = 0) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    const std::string script = std::string(TORVO_SOURCE_DIR) + "/router-service/tests/telemetry/fake_compute_node.py";
    const std::string proto_dir = std::string(TORVO_SOURCE_DIR) + "/proto";
    const std::string port_text = std::to_string(port);
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "--proto-dir", proto_dir.c_str(),
                          "--port", port_text.c_str(), nullptr};
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << script;
      pid_ = -1;
    }
    to_node_ = in[1];
    events_.start(out[0]);
    from_node_ = out[0];
    if (auto l = events_.take("listening ")) port_ = std::stoi(l->text.substr(10));
  }
  ~FakeComputeNode() {
    if (pid_ > 0) {
      (void)!::write(to_node_, "{\"cmd\":\"quit\"}\n", 15);
      ::close(to_node_);
      // Give it a moment to leave on its own, then end it.
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    events_.join();
    ::close(from_node_);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  LineCollector& events() { return events_; }

  // Sends one command and waits for its acknowledgement.
  void command(const std::string& json, const std::string& ack) {
    std::string line = json;
    for (char& c : line)
      if (c == '\n') c = ' ';  // one command per line
    line += '\n';
    if (::write(to_node_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ADD_FAILURE() << "fake compute node is gone";
      return;
    }
    auto l = events_.take(ack);
    if (l && l->text.rfind("error", 0) == 0) ADD_FAILURE() << l->text;
  }
  void send(const std::string& svc, const std::string& msg_json) {
    command(R"({"cmd":"send","svc":")" + svc + R"(","msg":)" + msg_json + "}", "ok send");
  }
  void send_raw(const std::string& svc, const std::string& hex) {
    command(R"({"cmd":"send_raw","svc":")" + svc + R"(","hex":")" + hex + "\"}", "ok send_raw");
  }
  void end(const std::string& svc) { command(R"({"cmd":"end","svc":")" + svc + "\"}", "ok end"); }
  void refuse(const std::string& svc, const std::string& code, const std::string& details) {
    command(R"({"cmd":"refuse","svc":")" + svc + R"(","code":")" + code + R"(","details":")" + details + "\"}",
            "ok refuse");
  }
  void accept(const std::string& svc) { command(R"({"cmd":"accept","svc":")" + svc + "\"}", "ok accept"); }
  void stop() { command(R"({"cmd":"stop"})", "stopped"); }
  void start() { command(R"({"cmd":"start"})", "listening "); }

  // Waits for the next call of `svc` and returns its request bytes in hex.
  std::string take_call(const std::string& svc) {
    auto l = events_.take("call " + svc + " ");
    return l ? l->text.substr(6 + svc.size()) : std::string("<none>");
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int to_node_ = -1;
  int from_node_ = -1;
  LineCollector events_;
};

// A multi-threaded io_context that runs until destroyed.
class Runtime {
 public:
  explicit Runtime(int threads = 4) : work_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < threads; ++i) pool_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : pool_) t.join();
  }
  asio::io_context& ctx() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Runs a coroutine on the pool and waits for its result.
  template <class F>
  auto run(F&& body) {
    auto fut = asio::co_spawn(ctx_, std::forward<F>(body), asio::use_future);
    if (fut.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "test coroutine did not finish";
      std::abort();
    }
    return fut.get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> pool_;
};

// Polls `cond` until it holds; false (and a failure) after kPatience.
inline bool eventually(const std::function<bool()>& cond, const char* what) {
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "never happened: " << what;
  return false;
}

}  // namespace compute_node_test
