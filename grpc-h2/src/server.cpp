/*
 * The public server: the constructor makes the shared Impl, add_service() records services, and
 * bind() opens the listening acceptor. serve() accepts sockets and starts a ServerConnection for
 * each on that connection's executor. connect_bytes() starts a connection without a socket, whose
 * output goes to the given callback. Connections and serve() hold their own pointer to the Impl.
 */
#include "grpc_h2/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "server_connection.hpp"
#include "support/log.hpp"

namespace grpc_h2 {

using detail::kTarget;
using detail::ServerConnection;

Server::Server(asio::io_context& io, unsigned io_threads) : impl_(std::make_shared<Impl>(io, io_threads)) {}
// The Impl is stopped here, but connections holding its pointer may keep it alive after this.
Server::~Server() { impl_->stop(); }

void Server::add_service(std::string name, std::shared_ptr<const Service> service) {
  // Services are appended; this does not check for duplicate names.
  impl_->services.emplace_back(std::move(name), std::move(service));
}

support::Status Server::bind(std::string_view ip, std::uint16_t port) {
  auto fail = [](const asio::error_code& ec) {
    const std::string text = support::os_error_text(ec.value());
    // The OS error text is both the base error and part of the listener context.
    return support::Error(text).context("error creating server listener: " + text).context("transport error");
  };
  asio::error_code ec;
  const auto address = asio::ip::make_address(std::string(ip), ec);
  if (ec) return fail(ec);
  const asio::ip::tcp::endpoint endpoint(address, port);
  asio::ip::tcp::acceptor acceptor(impl_->io);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if every earlier one succeeded, so ec holds the first failure.
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  // A later bind() replaces the acceptor kept from an earlier one.
  impl_->acceptor.emplace(std::move(acceptor));
  return {};
}

std::uint16_t Server::port() const {
  // Returns 0 when nothing is bound or the local endpoint cannot be read; after binding port 0,
  // this reads the port the OS chose.
  if (!impl_->acceptor) return 0;
  asio::error_code ec;
  const auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// The two counters are loaded one after the other, so the pair is not read at one instant.
Server::Stats Server::stats() const { return {impl_->connections.load(), impl_->streams.load()}; }

std::shared_ptr<ByteConnection> Server::connect_bytes(const asio::any_io_executor& ex,
                                                     std::function<void(std::span<const std::uint8_t>)> output) {
  auto connection = std::make_shared<ServerConnection>(impl_, ex, std::move(output));
  // run() is posted so that it starts on the connection's own executor.
  asio::post(connection->executor(), [connection] { connection->run(); });
  return connection;
}

asio::awaitable<void> Server::serve() {
  // The local copy keeps the Impl alive across suspensions, even if the Server is destroyed.
  auto impl = impl_;
  // Without a successful bind() there is nothing to accept and serve() ends at once.
  if (!impl->acceptor) co_return;
  for (;;) {
    asio::error_code ec;
    // The socket is made on the I/O thread that will serve the connection.
    auto socket =
        co_await impl->acceptor->async_accept(impl->next_context(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      support::log::warn(kTarget, "accept error: {}", support::os_error_text(ec.value()));
      // After an accept error the loop pauses one second and tries again; it never ends on its
      // own, and the pause's own error is ignored.
      asio::steady_timer pause(impl->io, std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto connection = std::make_shared<ServerConnection>(impl, std::move(socket));
    asio::post(connection->executor(), [connection] { connection->run(); });
  }
}

}  // namespace grpc_h2
