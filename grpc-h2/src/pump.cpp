/*
 * Runs the pump's read and write loops. read_some() hands each read to receive_bytes(), which
 * feeds the session and calls flush(). flush() drains mem_send into wbuf_ up to about kWriteChunk
 * bytes, then either writes it with async_write, whose completion flushes again, or hands it to
 * the sink and posts another flush. Failures and the drained state go to the owner's virtual
 * hooks, and the closed_ flag, checked in each completion, stops both loops.
 */
#include "pump.hpp"

#include <asio/post.hpp>
#include <asio/write.hpp>

namespace grpc_h2::detail {
namespace {

// Bytes gathered from the session before one socket write.
constexpr std::size_t kWriteChunk = 64 * 1024;

}  // namespace

Pump::Pump(asio::ip::tcp::socket socket) : executor_(socket.get_executor()), socket_(std::move(socket)) {}
Pump::Pump(const asio::any_io_executor& ex) : executor_(ex), socket_(ex) {}
Pump::Pump(const asio::any_io_executor& ex, Sink sink) : executor_(ex), socket_(ex), sink_(std::move(sink)) {}

Pump::~Pump() {
  // The pump owns the session made by create_session().
  if (session_) nghttp2_session_del(session_);
}

int Pump::create_session(bool server, void* user_data, void (*callbacks)(nghttp2_session_callbacks*),
                         void (*options)(nghttp2_option*)) {
  nghttp2_session_callbacks* cbs = nullptr;
  // When this fails nothing has been allocated, so there is nothing to free.
  if (nghttp2_session_callbacks_new(&cbs) != 0) return kSetupNoMemory;
  callbacks(cbs);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return kSetupNoMemory;
  }
  options(opt);
  const int rv = server ? nghttp2_session_server_new2(&session_, cbs, user_data, opt)
                        : nghttp2_session_client_new2(&session_, cbs, user_data, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  // A null session_ makes flush() return early and the destructor skip the delete.
  if (rv != 0) session_ = nullptr;
  return rv;
}

void Pump::start_reading() {
  if (sink_) return;  // no socket: the bytes come through receive_bytes()
  read_some();
}

void Pump::read_some() {
  // The captured shared pointer keeps the pump alive while the read is pending.
  socket_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](asio::error_code ec, std::size_t n) {
    if (self->closed_) return;
    if (ec) {
      self->on_input_end(ec);
      return;
    }
    // Reading goes on only when the session took the bytes and no hook closed the socket
    // meanwhile.
    if (self->receive_bytes({self->rbuf_.data(), n}) && !self->closed_) self->read_some();
  });
}

bool Pump::receive_bytes(std::span<const std::uint8_t> bytes) {
  try {
    receiving_ = true;
    const ssize_t rv = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
    receiving_ = false;
    if (rv < 0) {
      on_session_error(static_cast<int>(rv));
      return false;
    }
    flush();
  } catch (const std::exception& e) {
    // Cleared on a throw too, so receiving() does not stay true after a failed read.
    receiving_ = false;
    on_failure(e);
    return false;
  }
  return true;
}

int Pump::take_output(std::vector<std::uint8_t>& out, std::size_t limit) {
  // The limit is checked only before each mem_send, so the output can pass it: at 60 KiB, a 10 KiB
  // chunk still goes in and the loop stops at 70 KiB.
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return static_cast<int>(n);
    if (n == 0) break;
    out.insert(out.end(), data, data + n);
  }
  return 0;
}

void Pump::flush() {
  // While a write is in flight its completion calls flush() again, so nothing is lost by
  // returning.
  if (closed_ || writing_ || !session_) return;
  wbuf_.clear();
  if (const int rv = take_output(wbuf_, kWriteChunk); rv != 0) {
    on_session_error(rv);
    return;
  }
  if (wbuf_.empty()) {
    on_drained();
    return;
  }
  if (sink_) {
    // No socket: the bytes are written at once, and the next ones are taken.
    sink_(wbuf_);
    // Posted rather than called in place, so the stack does not grow with each chunk sent.
    asio::post(executor_, [self = shared_from_this()] { self->flush(); });
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(wbuf_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
    // Cleared before the closed check, so write_pending() reads false even after close_socket().
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) {
      self->on_write_error(ec);
      return;
    }
    self->flush();
  });
}

void Pump::close_socket() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace grpc_h2::detail
