#pragma once

// A client that writes requests byte for byte and reads answers as they
// come, for tests of how a server frames requests on one connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

class RawClient {
 public:
  // `receiveBuffer` > 0 fixes the socket's receive buffer (no autotuning),
  // so that a client that reads nothing soon holds the server up.
  explicit RawClient(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(std::string_view data) {
    return connected_ && ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Everything until the server closes (or 5 s pass); "" when it answered
  // nothing.
  std::string ReadAll() {
    std::string out = std::move(pending_);
    pending_.clear();
    while (receive(out)) {
    }
    return out;
  }
  // One answer: its head and a body of its Content-Length; "" when the
  // connection ended first.
  std::string ReadAnswer() {
    std::string& in = pending_;
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (!receive(in)) return "";
    }
    std::size_t length = 0;
    const std::string head = in.substr(0, headEnd);
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      const auto at = head.find(name);
      if (at != std::string::npos) length = std::strtoul(head.c_str() + at + std::string_view(name).size(), nullptr, 10);
    }
    const std::size_t total = headEnd + 4 + length;
    while (in.size() < total) {
      if (!receive(in)) return "";
    }
    std::string answer = in.substr(0, total);
    in.erase(0, total);
    return answer;
  }
  // True when the server has closed the connection and sent nothing more.
  bool Closed() { return ReadAll().empty(); }

  // Sends filler bytes as fast as the server takes them, up to `total`,
  // until the connection fails or the server takes nothing for a second;
  // the bytes sent. Another thread may read the answer meanwhile.
  std::size_t Flood(std::size_t total) {
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string block(64 << 10, 'f');
    std::size_t sent = 0;
    while (connected_ && sent < total) {
      const ssize_t n = ::send(fd_, block.data(), std::min(block.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }
  // Whether the server closed or reset the connection within `wait`,
  // without sending anything first.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  bool receive(std::string& out) {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

inline std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }
