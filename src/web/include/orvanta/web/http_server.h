#pragma once

// The HTTP server of the local web interface: cpp-httplib's server with the
// limits that hold against a misbehaving local program checked where the
// bytes arrive, before the library parses them.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvanta::web {

// Workers of the program's server: enough that a browser's parallel
// requests and a few slow ones never wait for each other.
inline constexpr std::size_t kWorkers = 32;

struct HeadLimits {
  std::size_t RequestLine = 8 << 10;   // 414 beyond
  std::size_t HeaderBytes = 64 << 10;  // 431 beyond (all header lines)
  std::size_t HeaderLine = 8 << 10;    // 431 beyond (the library's own line limit)
  std::size_t HeaderFields = 100;      // 431 beyond
  // The whole head of a request must arrive within this time.
  std::chrono::milliseconds HeadTime = std::chrono::seconds(10);
  // While a body or an answer moves, the time spent waiting for the client
  // may not exceed TransferGrace plus the bytes moved so far at
  // MinTransferRate: a client sending or reading a byte now and then is
  // cut off soon after the grace, whatever length it announced.
  std::chrono::milliseconds TransferGrace = std::chrono::seconds(10);
  std::size_t MinTransferRate = 16 << 10;  // bytes a second
};

// The header lines, each ending in CRLF, of the plain answers the server
// writes itself (refusals of a request's head or framing, too many
// connections): the same protection as the answers of the handlers.
inline constexpr std::string_view kOwnAnswerHeaders =
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
    "Referrer-Policy: no-referrer\r\n";

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(HeadLimits limits = {}) : limits_(limits) {}

  // The largest body a request may carry, by its method and path; a body
  // beyond it, also a chunked one, is refused with 413 as it arrives,
  // never held whole. The program's own: the archive import's upload
  // limit there, elsewhere twice the form limit (a form a little too
  // large still reaches its page, which says so in the user's words).
  virtual std::size_t BodyLimit(std::string_view method, std::string_view path) const;

  // After binding: lets the system queue as many new connections as it
  // allows instead of the library's five, beyond which a burst of clients
  // waits a second and more for its connection to be retried.
  void WidenBacklog();

 protected:
  // The numeric address of the connection's other end; empty when unknown.
  static std::string PeerAddress(socket_t sock);
  // Replaces the library's connection loop so that every request's head
  // passes through the checks of `limits_`.
  bool process_and_close_socket(socket_t sock) override;

 private:
  bool idleWait(socket_t sock, std::chrono::milliseconds idle) const;

  HeadLimits limits_;
};

}  // namespace orvanta::web
