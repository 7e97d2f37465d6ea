// The socket side of one HTTP/2 connection, shared by the server and the client:
// socket reads go into nghttp2_session_mem_recv; what the session has to send is
// copied into one write buffer (the pointer from mem_send lives only until the next
// call) and written with at most one write in flight.
//
// Every member runs on the connection's executor (a strand, or an io_context run by
// one thread). The owner creates the session through create_session() with its own
// callbacks, options and user data (the pump frees it), and says what each way of
// ending means through the hooks; after close_socket() no hook fires.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

namespace grpc_h2::detail {

class Pump : public std::enable_shared_from_this<Pump> {
 public:
  explicit Pump(asio::ip::tcp::socket socket);
  explicit Pump(const asio::any_io_executor& ex);
  // Without a socket (tests, fuzzing): the peer's bytes come in through receive_bytes()
  // and what the session sends goes to `sink` at once.
  using Sink = std::function<void(std::span<const std::uint8_t>)>;
  Pump(const asio::any_io_executor& ex, Sink sink);
  virtual ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  const asio::any_io_executor& executor() const { return executor_; }
  // Ends the connection from outside (the server going away); on the executor only.
  virtual void stop() = 0;

 protected:
  // What create_session() returns when the callbacks or options could not be allocated.
  static constexpr int kSetupNoMemory = 1;
  // Creates session_ (the server's or the client's side) with `user_data` for its
  // callbacks: `callbacks` installs the owner's callbacks, `options` sets the owner's
  // options. Returns 0, kSetupNoMemory, or nghttp2's error code from creating the
  // session (session_ stays null then).
  int create_session(bool server, void* user_data, void (*callbacks)(nghttp2_session_callbacks*),
                     void (*options)(nghttp2_option*));
  // Reads until the socket fails or closes; each read goes through the session, then flush().
  // Does nothing without a socket.
  void start_reading();
  // What one socket read does with the bytes it got: the session takes them, then flush().
  // Returns false when the connection ended on them.
  bool receive_bytes(std::span<const std::uint8_t> bytes);
  // Moves what the session has to send into the write buffer and starts a write,
  // unless one is in flight (its completion flushes again). With nothing left to send,
  // on_drained() decides whether the connection is done.
  void flush();
  // True while a read is being fed to the session: a flush follows anyway.
  bool receiving() const { return receiving_; }
  // Appends everything the session has to send now to `out`, up to about `limit` bytes.
  // Returns nghttp2's error code on failure, else 0.
  int take_output(std::vector<std::uint8_t>& out, std::size_t limit);
  // Shuts the socket down both ways and closes it; idempotent.
  void close_socket();
  bool socket_closed() const { return closed_; }
  bool write_pending() const { return writing_; }

  // End of input: the peer closed its side (asio::error::eof) or the read failed.
  virtual void on_input_end(const asio::error_code& ec) = 0;
  // mem_recv or mem_send failed with nghttp2 error `code`.
  virtual void on_session_error(int code) = 0;
  virtual void on_write_error(const asio::error_code& ec) = 0;
  // Everything the session had to send is written (no write in flight).
  virtual void on_drained() = 0;
  // A handler of the session threw while reading or writing.
  virtual void on_failure(const std::exception& e) = 0;

  asio::any_io_executor executor_;
  asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;

 private:
  void read_some();

  std::array<std::uint8_t, 16384> rbuf_{};
  std::vector<std::uint8_t> wbuf_;
  Sink sink_;
  bool writing_ = false;
  bool closed_ = false;
  bool receiving_ = false;
};

// One header field for nghttp2, server and client alike. It points into the caller's
// strings, which nghttp2 copies when the headers are submitted.
inline nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace grpc_h2::detail
