#include "orvanta/web/http_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <string>
#include <string_view>

#include "orvanta/common/strings.h"

namespace orvanta::web {
namespace {

using Clock = std::chrono::steady_clock;

// The few socket calls that differ between Winsock and POSIX.
#ifdef _WIN32
int PollOne(pollfd* p, int timeoutMs) { return ::WSAPoll(p, 1, timeoutMs); }
bool Interrupted() { return false; }
constexpr int kSendFlags = 0;
void CloseSocket(socket_t sock) {
  ::shutdown(sock, SD_BOTH);
  ::closesocket(sock);
}
#else
int PollOne(pollfd* p, int timeoutMs) { return ::poll(p, 1, timeoutMs); }
bool Interrupted() { return errno == EINTR; }
constexpr int kSendFlags = MSG_NOSIGNAL;
void CloseSocket(socket_t sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}
#endif

bool WaitFor(socket_t sock, short events, std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
  pollfd p{sock, events, 0};
  while (true) {
    const int n = PollOne(&p, static_cast<int>(timeout.count()));
    if (n < 0 && Interrupted()) continue;
    return n > 0;
  }
}

std::string AddressText(const sockaddr_storage& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  return text;
}

std::string PeerOf(socket_t sock, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? AddressText(addr, port) : "";
}

// One connection: the library reads and writes through it; while a
// request's head arrives, every byte is counted against the limits.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, const HeadLimits& limits, std::chrono::milliseconds readTimeout,
                std::chrono::milliseconds writeTimeout)
      : sock_(sock), limits_(limits), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  void BeginRequest() {
    inHead_ = true;
    firstLine_ = true;
    line_.clear();
    head_.clear();
    headerBytes_ = 0;
    fields_ = 0;
    deadline_ = Clock::now() + limits_.HeadTime;
  }
  bool Failed() const { return failed_; }
  bool Buffered() const { return pos_ < buf_.size(); }

  bool is_readable() const override {
    return !failed_ && (Buffered() || WaitFor(sock_, POLLIN, waitLimit()));
  }
  bool is_writable() const override { return !failed_ && WaitFor(sock_, POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (failed_ || size == 0) return -1;
    if (!Buffered() && !fill()) return -1;
    std::size_t n = 0;
    while (n < size && Buffered()) {
      const char c = buf_[pos_++];
      ptr[n++] = c;
      if (inHead_ && (!take(c) || !inHead_)) break;
    }
    return failed_ ? -1 : static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    return sendAll(std::string_view(ptr, size)) ? static_cast<ssize_t>(size) : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = PeerOf(sock_, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = AddressText(addr, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  std::chrono::milliseconds waitLimit() const {
    if (!inHead_) return readTimeout_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return std::min(left, readTimeout_);
  }

  bool fill() {
    if (!WaitFor(sock_, POLLIN, waitLimit())) {
      // A head still unfinished at its deadline is cut off without a word.
      failed_ = true;
      return false;
    }
    char chunk[16 << 10];
    ssize_t got = 0;
    do {
      got = ::recv(sock_, chunk, static_cast<int>(sizeof chunk), 0);
    } while (got < 0 && Interrupted());
    if (got <= 0) {
      failed_ = true;
      return false;
    }
    buf_.erase(0, pos_);
    pos_ = 0;
    buf_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      if (!WaitFor(sock_, POLLOUT, writeTimeout_)) return false;
      const ssize_t n = ::send(sock_, data.data(), static_cast<int>(data.size()), kSendFlags);
      if (n < 0 && Interrupted()) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Counts one byte of the head; false when a limit was broken.
  bool take(char c) {
    line_ += c;
    if (firstLine_ && line_.size() > limits_.RequestLine + 2) {
      return refuse(414, "URI Too Long", "Die Adresse ist zu lang.");
    }
    if (!firstLine_) {
      ++headerBytes_;
      if (line_.size() > limits_.HeaderLine + 2 || headerBytes_ > limits_.HeaderBytes) {
        return refuse(431, "Request Header Fields Too Large", "Die Kopfzeilen der Anfrage sind zu groß.");
      }
    }
    if (c != '\n') return true;
    const bool blank = line_ == "\r\n" || line_ == "\n";
    if (blank && !firstLine_) {
      inHead_ = false;
      return checkBody();
    }
    if (!firstLine_ && ++fields_ > limits_.HeaderFields) {
      return refuse(431, "Request Header Fields Too Large", "Die Anfrage hat zu viele Kopfzeilen.");
    }
    firstLine_ = false;
    head_ += line_;
    line_.clear();
    return true;
  }

  // GET and HEAD carry no body: one sent anyway would be read as the next
  // request of the connection.
  bool checkBody() {
    const std::string method = head_.substr(0, head_.find(' '));
    if (method != "GET" && method != "HEAD") return true;
    std::string_view rest(head_);
    rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = ToLower(Trim(line.substr(0, colon)));
      const std::string value = Trim(line.substr(colon + 1));
      if (name == "transfer-encoding" || (name == "content-length" && value != "0")) {
        return refuse(400, "Bad Request", "Eine Anfrage mit GET oder HEAD trägt keinen Inhalt.");
      }
    }
    return true;
  }

  bool refuse(int status, std::string_view reason, std::string_view text) {
    const std::string body = std::string(text) + "\n";
    const std::string response = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                                 "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff"
                                 "\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)sendAll(response);
    failed_ = true;
    return false;
  }

  socket_t sock_;
  HeadLimits limits_;
  std::chrono::milliseconds readTimeout_;
  std::chrono::milliseconds writeTimeout_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  bool inHead_ = false;
  bool firstLine_ = true;
  std::string line_;
  std::string head_;
  std::size_t headerBytes_ = 0;
  std::size_t fields_ = 0;
  Clock::time_point deadline_;
};

std::chrono::milliseconds Millis(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

}  // namespace

// Waits for the next request of a connection in short steps, so that a
// stopping server does not wait for idle connections.
bool HttpServer::idleWait(socket_t sock, std::chrono::milliseconds idle) const {
  const auto until = Clock::now() + idle;
  while (svr_sock_ != INVALID_SOCKET) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (WaitFor(sock, POLLIN, std::min(left, std::chrono::milliseconds(100)))) return true;
  }
  return false;
}

std::string HttpServer::PeerAddress(socket_t sock) {
  int port = 0;
  return PeerOf(sock, port);
}

void HttpServer::WidenBacklog() {
  // Listening again on a listening socket sets its backlog anew (Linux);
  // Windows keeps the first one.
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  GuardedStream stream(sock, limits_, Millis(read_timeout_sec_, read_timeout_usec_),
                       Millis(write_timeout_sec_, write_timeout_usec_));
  const auto idle = std::chrono::seconds(keep_alive_timeout_sec_);
  bool ok = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!stream.Buffered() && !idleWait(sock, idle)) break;
    stream.BeginRequest();
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    if (!ok || closed || stream.Failed()) break;
  }
  CloseSocket(sock);
  return ok;
}

}  // namespace orvanta::web
