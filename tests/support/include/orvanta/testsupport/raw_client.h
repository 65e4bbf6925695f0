#pragma once

// A client that writes requests byte for byte and reads answers as they
// come, for tests of how a server frames requests on one connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
