#include "server/listener.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/console.h"
#include "server/banner.h"
#include "server/connection.h"
#include "server/connection_registry.h"
#include "server/reply_stream.h"
#include "server/server_runtime.h"
#include "server/settings.h"

namespace Pelorin {
namespace {

constexpr int kListenBacklog = std::numeric_limits<std::int32_t>::max();
constexpr auto kTransientErrorPause = std::chrono::milliseconds(100);

// The listening socket with everything that may touch it, all on one strand: the accept
// loop, the pause after a transient error and the stop signals.
struct Listener {
  explicit Listener(asio::io_context& context)
      : context(context),
        strand(asio::make_strand(context)),
        acceptor(strand),
        pause(strand),
        signals(strand) {}

  asio::io_context& context;
  PoolStrand strand;
  asio::basic_socket_acceptor<asio::ip::tcp, PoolStrand> acceptor;
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, PoolStrand>
      pause;
  asio::basic_signal_set<PoolStrand> signals;
  bool stop_signalled = false;
};

asio::ip::tcp::endpoint ListenEndpoint() {
  std::error_code error;
  const asio::ip::address address = asio::ip::make_address(BindAddress, error);
  if (error) {
    throw std::invalid_argument("the bind address '" + BindAddress + "' is not an IP address");
  }
  if (Port < 0 || Port > 65535) {
    throw std::out_of_range("the port " + std::to_string(Port) + " is outside 0 to 65535");
  }
  return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(Port));
}

void OpenListener(Listener& listener) {
  const asio::ip::tcp::endpoint endpoint = ListenEndpoint();
  auto& acceptor = listener.acceptor;
  acceptor.open(endpoint.protocol());
  // A restarted server can bind again at once, while connections of the previous one linger
  // in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(kListenBacklog);
}

// Errors after which the listener can go on: they concern one connection, or a shortage
// (descriptors, buffers, memory) that passes as connections end.
bool IsTransientAcceptError(const std::error_code& error) {
  // asio reports system errors in a category of its own.
  if (error.category() != asio::system_category() && error.category() != std::system_category()) {
    return false;
  }
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

std::error_code SetTimeout(ConnectionSocket& socket, int option, std::int32_t milliseconds) {
  timeval value{};
  value.tv_sec = milliseconds / 1000;
  value.tv_usec = (milliseconds % 1000) * 1000;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, option, &value, sizeof(value)) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

// Writes a line about an error that escaped a coroutine; used as every co_spawn's completion,
// so nothing is swallowed silently.
auto LogEscapedError(std::string what) {
  return [what = std::move(what)](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      platform::WriteLine("Unhandled error in " + what + ": " + error.what());
    } catch (...) {
      platform::WriteLine("Unhandled error in " + what);
    }
  };
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Listener> listener) {
  using asio::experimental::as_tuple;
  while (true) {
    // Each connection lives on one of the pool's threads, taken in turn.
    auto [error, client] = co_await listener->acceptor.async_accept(
        asio::make_strand(ServerRuntime::Instance().NextContext()), as_tuple(asio::use_awaitable));
    if (listener->stop_signalled) co_return;
    if (!error) error = ConfigureAcceptedSocket(client);
    if (error) {
      platform::WriteLine("Server error: " + error.message());
      if (!IsTransientAcceptError(error)) co_return;
      listener->pause.expires_after(kTransientErrorPause);
      co_await listener->pause.async_wait(as_tuple(asio::use_awaitable));
      if (listener->stop_signalled) co_return;
      continue;
    }
    platform::WriteLine("Client connected!");
    auto executor = client.get_executor();
    asio::co_spawn(executor, HandleClientAsync(std::move(client)), LogEscapedError("a connection"));
  }
}

// Runs the listener until a stop signal or a failed accept loop ends it.
void Serve() {
  DisplayPelorinArt();
  ServerRuntime& runtime = ServerRuntime::Instance();
  auto listener = std::make_shared<Listener>(runtime.Context());
  OpenListener(*listener);
  platform::WriteLine("Server is listening on " + BindAddress + ", port " + std::to_string(Port));

  listener->signals.add(SIGINT);
  listener->signals.add(SIGTERM);
  listener->signals.async_wait([listener](std::error_code error, int) {
    if (error) return;
    listener->stop_signalled = true;
    std::error_code ignored;
    listener->acceptor.close(ignored);
    listener->pause.cancel();
  });

  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  asio::co_spawn(listener->strand, AcceptLoop(listener),
                 [listener, finished](std::exception_ptr failure) {
                   LogEscapedError("the listener")(failure);
                   std::error_code ignored;
                   listener->acceptor.close(ignored);
                   // Give the signals back: once the listener is gone they end the process
                   // the default way.
                   listener->signals.cancel(ignored);
                   listener->signals.clear(ignored);
                   finished->set_value();
                 });
  runtime.Start();
  done.wait();
}

}  // namespace

std::error_code ConfigureAcceptedSocket(ConnectionSocket& socket) {
  // The millisecond product is a 32-bit count; a limit too large for it gets the longest
  // timeout that fits.
  const std::int64_t product = std::int64_t{ConnectionTimeoutSeconds} * 1000;
  const std::int32_t timeout = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(product, 0, std::numeric_limits<std::int32_t>::max()));
  // The send and receive buffers keep the kernel's sizes. Fixing either of them turns off the
  // kernel's buffer autotuning for the socket: with a fixed 20 KB send buffer a large reply
  // leaves a few segments per delayed acknowledgement of the peer (17 MB took 10 s to a plain
  // client on loopback, against 20 ms autotuned), and a fixed receive buffer slows large
  // requests in the same way. The read buffer of BufferSize bytes is the connection loop's own.
  std::error_code error;
  if ((error = SetTimeout(socket, SO_RCVTIMEO, timeout))) return error;
  if ((error = SetTimeout(socket, SO_SNDTIMEO, timeout))) return error;
  // Replies are small writes; without this the second of two could wait for a delayed
  // acknowledgement.
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  return error;
}

void StartServerAsync() {
  Serve();
  // The process ends next, with its final snapshot: no connection may run a line any more.
  ConnectionRegistry::Instance().StopAll();
}

void StartServerInBackground() {
  std::thread([] {
    try {
      Serve();
    } catch (...) {
      // Dropped: the test runs against whatever answers at its host and port.
    }
  }).detach();
}

}  // namespace Pelorin
