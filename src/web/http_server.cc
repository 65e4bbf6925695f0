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

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/common/strings.h"
#include "orvanta/web/http.h"

namespace orvanta::web {
namespace {

using Clock = std::chrono::steady_clock;

// The few socket calls that differ between Winsock and POSIX.
#ifdef _WIN32
int PollOne(pollfd* p, int timeoutMs) { return ::WSAPoll(p, 1, timeoutMs); }
bool Interrupted() { return false; }
bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
// A send on a blocking socket waits until all of it is taken: pieces keep
// each wait short, so that the answer's deadline holds.
constexpr int kSendFlags = 0;
constexpr std::size_t kSendPiece = 16 << 10;
void CloseSocket(socket_t sock) {
  ::shutdown(sock, SD_BOTH);
  ::closesocket(sock);
}
#else
int PollOne(pollfd* p, int timeoutMs) { return ::poll(p, 1, timeoutMs); }
bool Interrupted() { return errno == EINTR; }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
// Without waiting: a send takes what fits and the loop polls for the rest,
// so that the answer's deadline holds.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
constexpr std::size_t kSendPiece = std::size_t{1} << 30;
void CloseSocket(socket_t sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}
#endif

bool WaitFor(socket_t sock, short events, std::chrono::milliseconds timeout);

// Closes a connection whose client may still be sending a body: closing at
// once with unread bytes would reset the connection and could destroy the
// answer before the client read it. So the sending side is shut first and
// what still arrives is dropped, for a bounded time.
void LingeringClose(socket_t sock) {
#ifdef _WIN32
  ::shutdown(sock, SD_SEND);
#else
  ::shutdown(sock, SHUT_WR);
#endif
  const auto until = Clock::now() + std::chrono::seconds(2);
  char sink[16 << 10];
  std::size_t dropped = 0;
  while (dropped < (1u << 20) && Clock::now() < until &&
         WaitFor(sock, POLLIN, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) {
    const auto got = ::recv(sock, sink, static_cast<int>(sizeof sink), 0);
    if (got <= 0) break;
    dropped += static_cast<std::size_t>(got);
  }
  CloseSocket(sock);
}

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

// A small body left unread by the answer is read and dropped within these
// bounds so that the connection serves on; a larger one closes it.
constexpr std::size_t kDropBytes = 64 << 10;
constexpr std::chrono::milliseconds kDropTime(2000);

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Follows the body of one request byte by byte as the library reads it,
// by its length or its chunks. The guard's frame is the one that counts:
// the library is handed the bytes of the frame and then the end of input.
class BodyFrame {
 public:
  static BodyFrame Length(std::uint64_t n) {
    BodyFrame f;
    f.left_ = n;
    f.state_ = n == 0 ? State::Done : State::Data;
    return f;
  }
  static BodyFrame InChunks() {
    BodyFrame f;
    f.chunked_ = true;
    f.state_ = State::Size;
    return f;
  }

  bool Whole() const { return state_ == State::Done; }
  bool Broken() const { return state_ == State::Broken; }
  bool Chunked() const { return chunked_; }
  // The bytes of content taken so far, without the chunks' framing.
  std::uint64_t Content() const { return content_; }

  void Take(char c) {
    if (state_ == State::Data) {
      ++content_;
      if (--left_ == 0) state_ = chunked_ ? State::DataEnd : State::Done;
      return;
    }
    if (state_ == State::Done || state_ == State::Broken) return;
    // The framing lines of chunks end in CRLF, nothing else.
    if (cr_) {
      cr_ = false;
      if (c != '\n') return void(state_ = State::Broken);
      return lineEnd();
    }
    if (c == '\r') return void(cr_ = true);
    if (c == '\n') return void(state_ = State::Broken);
    switch (state_) {
      case State::Size:
        return takeSize(c);
      case State::DataEnd:
        return void(state_ = State::Broken);
      case State::Trailer:
        return void(++lineBytes_);
      default:
        return;
    }
  }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done, Broken };

  // "1a;name=value": plain hex digits count, and only after them may
  // blanks and extensions follow. " 1a" or "0x1a" would be read as a size
  // by other parsers: broken here.
  void takeSize(char c) {
    if (inExtension_) return;
    if ((c == ';' || c == ' ' || c == '\t') && digits_ > 0) return void(inExtension_ = true);
    const int v = IsDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0 || ++digits_ > 15) return void(state_ = State::Broken);
    left_ = left_ * 16 + static_cast<std::uint64_t>(v);
  }

  void lineEnd() {
    switch (state_) {
      case State::Size:
        if (digits_ == 0) return void(state_ = State::Broken);
        state_ = left_ == 0 ? State::Trailer : State::Data;
        digits_ = 0;
        inExtension_ = false;
        return;
      case State::DataEnd:
        state_ = State::Size;
        return;
      case State::Trailer:
        // Trailer lines up to the empty line that ends the body.
        if (lineBytes_ == 0) state_ = State::Done;
        lineBytes_ = 0;
        return;
      default:
        return;
    }
  }

  State state_ = State::Done;
  bool chunked_ = false;
  bool cr_ = false;
  std::uint64_t left_ = 0;
  std::uint64_t content_ = 0;
  int digits_ = 0;
  bool inExtension_ = false;
  std::size_t lineBytes_ = 0;
};

// Holds a transfer, a body or an answer, to a minimum rate: the time spent
// waiting for the other end may not exceed a grace plus the bytes moved so
// far at the rate. A client that sends or reads a byte now and then falls
// behind within the grace; the time the program itself takes between
// reads or writes does not count.
class Pace {
 public:
  Pace() = default;
  Pace(std::chrono::milliseconds grace, std::size_t rate) : grace_(grace), rate_(std::max<std::size_t>(rate, 1)) {}

  // How long the next wait may take; zero when the transfer fell behind.
  std::chrono::milliseconds Left() const {
    const auto earned = std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(moved_ / rate_ * 1000 + moved_ % rate_ * 1000 / rate_, std::uint64_t{1} << 40)));
    const auto left = grace_ + earned - std::chrono::duration_cast<std::chrono::milliseconds>(waited_);
    return std::max(left, std::chrono::milliseconds(0));
  }
  void Waited(Clock::duration d) { waited_ += d; }
  void Moved(std::uint64_t n) { moved_ += n; }

 private:
  std::chrono::milliseconds grace_{0};
  std::uint64_t rate_ = 1;
  std::uint64_t moved_ = 0;
  Clock::duration waited_{0};
};

// The header fields of a request's or an answer's head (its first line
// skipped), names in lower case.
using Fields = std::vector<std::pair<std::string, std::string>>;
Fields HeadFields(std::string_view head) {
  Fields fields;
  head.remove_prefix(std::min(head.size(), head.find('\n') + 1));
  while (!head.empty()) {
    const auto end = head.find('\n');
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(ToLower(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
  }
  return fields;
}

// A Content-Length value: plain digits only, nothing a reader could take
// for another number.
std::optional<std::uint64_t> LengthValue(std::string_view text) {
  if (text.size() > 18 || !AllDigits(text)) return std::nullopt;
  return std::stoull(std::string(text));
}

// The method and the path (without its query) of a request's head.
std::pair<std::string, std::string> MethodAndPath(std::string_view head) {
  const std::string line = Trim(head.substr(0, head.find('\n')));
  const auto space = line.find(' ');
  if (space == std::string::npos) return {line, ""};
  std::string target = line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  return {line.substr(0, space), target.substr(0, target.find('?'))};
}

// The head of an answer (the library writes it in one piece) made to close
// the connection: "Connection: close" instead of any keep-alive fields.
// Empty when `data` is not the whole head of an answer.
std::string AnswerClosing(std::string_view data) {
  const auto end = data.find("\r\n\r\n");
  if (!data.starts_with("HTTP/1.") || end == std::string_view::npos) return "";
  std::string out;
  std::string_view head = data.substr(0, end + 2);
  const auto first = head.find("\r\n");
  out.append(head.substr(0, first + 2));
  head.remove_prefix(first + 2);
  while (!head.empty()) {
    const auto lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd + 2);
    head.remove_prefix(line.size());
    const std::string name = ToLower(line.substr(0, line.find(':')));
    if (name != "connection" && name != "keep-alive") out.append(line);
  }
  out.append("Connection: close\r\n");
  out.append(data.substr(end + 2));
  return out;
}

// What is wrong with one line of a request's head (without its CRLF), if
// anything. Other parsers read such lines differently, or as two requests:
// a field name with blanks or none, a folded line, a line without colon.
std::string_view FieldLineFault(std::string_view line) {
  if (line.starts_with(' ') || line.starts_with('\t')) return "Eine Kopfzeile der Anfrage ist umbrochen.";
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return "Eine Kopfzeile der Anfrage hat keinen Namen.";
  const std::string_view name = line.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos) {
    return "Eine Kopfzeile der Anfrage hat Leerraum vor dem Doppelpunkt.";
  }
  return {};
}

// Methods whose requests carry a body and so must say how long it is.
bool CarriesBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// One connection: the library reads and writes through it. While a
// request's head arrives, every byte is counted against the limits; the
// body is handed on by the guard's own frame, and the library sees the end
// of input where that frame ends.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, const HttpServer& server, const HeadLimits& limits,
                std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
      : sock_(sock), server_(server), limits_(limits), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  void BeginRequest() {
    inHead_ = true;
    answering_ = false;
    closeAfter_ = false;
    body_ = BodyFrame{};
    firstLine_ = true;
    line_.clear();
    head_.clear();
    headerBytes_ = 0;
    fields_ = 0;
    deadline_ = Clock::now() + limits_.HeadTime;
  }
  bool Failed() const { return failed_; }
  bool Buffered() const { return pos_ < buf_.size(); }
  // The answer went out before the request's body was read whole: the rest
  // of the body must never be taken for the next request.
  bool CloseAfter() const { return closeAfter_; }

  bool is_readable() const override {
    if (failed_ || Buffered()) return !failed_;
    if (!inHead_ && body_.Whole()) return true;  // the end of input is there to read
    return waitReadable();
  }
  bool is_writable() const override { return !failed_ && waitWritable(); }

  ssize_t read(char* ptr, size_t size) override {
    if (failed_ || size == 0) return -1;
    if (!inHead_ && body_.Whole()) return 0;
    if (!Buffered() && !fill()) return -1;
    std::size_t n = 0;
    while (n < size && Buffered()) {
      const char c = buf_[pos_++];
      ptr[n++] = c;
      if (inHead_) {
        if (!take(c) || !inHead_) break;
        continue;
      }
      body_.Take(c);
      if (body_.Broken()) {
        refuse(400, "Bad Request", "Der Inhalt der Anfrage ist falsch gerahmt.");
        break;
      }
      if (body_.Content() > cap_) {
        refuse(413, "Payload Too Large", "body too large");
        break;
      }
      if (body_.Whole()) break;
    }
    return failed_ ? -1 : static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    std::string_view data(ptr, size);
    std::string head;
    // An interim answer ("100 Continue") comes before the body is read.
    if (!answering_ && !inHead_ && !data.starts_with("HTTP/1.1 1")) {
      if (!body_.Whole() && !dropBody()) {
        closeAfter_ = true;
        head = AnswerClosing(data);
        if (!head.empty()) data = head;
      }
      answering_ = true;
      pace_ = Pace(limits_.TransferGrace, limits_.MinTransferRate);
    }
    const bool sent = sendAll(data);
    if (!sent) failed_ = true;
    return sent ? static_cast<ssize_t>(size) : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = PeerOf(sock_, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = AddressText(addr, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Reads and drops what is left of a small body, so that the connection
  // can serve its next request; false when the body is too large, slow or
  // broken.
  bool dropBody() {
    const auto until = Clock::now() + kDropTime;
    std::size_t dropped = 0;
    while (!body_.Whole() && !body_.Broken() && dropped < kDropBytes && Clock::now() < until) {
      if (!Buffered() && (!WaitFor(sock_, POLLIN, waitUntil(until, kDropTime)) || !fill())) return false;
      body_.Take(buf_[pos_++]);
      ++dropped;
    }
    return body_.Whole();
  }

  // How long one wait may take: at most `cap`, and not past `deadline`.
  static std::chrono::milliseconds waitUntil(Clock::time_point deadline, std::chrono::milliseconds cap) {
    if (deadline == Clock::time_point::max()) return cap;
    return std::min(cap, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }

  // Waits for bytes: a head until its deadline, a body as long as it keeps
  // its pace; each wait also within the server's read timeout.
  bool waitReadable() const {
    if (inHead_) return Clock::now() < deadline_ && WaitFor(sock_, POLLIN, waitUntil(deadline_, readTimeout_));
    return paced(POLLIN, readTimeout_);
  }
  // Waits for room to send: an answer as long as it keeps its pace, the
  // guard's own refusals within the write timeout.
  bool waitWritable() const {
    if (!answering_) return WaitFor(sock_, POLLOUT, writeTimeout_);
    return paced(POLLOUT, writeTimeout_);
  }
  bool paced(short events, std::chrono::milliseconds cap) const {
    const auto left = pace_.Left();
    if (left.count() <= 0) return false;
    const auto start = Clock::now();
    const bool ready = WaitFor(sock_, events, std::min(left, cap));
    pace_.Waited(Clock::now() - start);
    return ready;
  }

  bool fill() {
    if (!waitReadable()) {
      // A head or a body that does not arrive in time is cut off without
      // a word.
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
    if (!inHead_) pace_.Moved(static_cast<std::uint64_t>(got));
    return true;
  }

  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      if (!waitWritable()) return false;
      const ssize_t n = ::send(sock_, data.data(), static_cast<int>(std::min(data.size(), kSendPiece)), kSendFlags);
      if (n < 0 && (Interrupted() || WouldBlock())) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
      if (answering_) pace_.Moved(static_cast<std::uint64_t>(n));
    }
    return true;
  }

  // Counts one byte of the head; false when a limit or a rule was broken.
  // Lines end in CRLF: a bare LF or CR would end a line for one parser and
  // not for another.
  bool take(char c) {
    if (!line_.empty() && line_.back() == '\r' && c != '\n') {
      return refuse(400, "Bad Request", "Eine Zeile der Anfrage endet nicht mit CRLF.");
    }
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
    if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
      return refuse(400, "Bad Request", "Eine Zeile der Anfrage endet nicht mit CRLF.");
    }
    if (line_ == "\r\n" && !firstLine_) {
      inHead_ = false;
      return checkHead();
    }
    if (!firstLine_) {
      if (++fields_ > limits_.HeaderFields) {
        return refuse(431, "Request Header Fields Too Large", "Die Anfrage hat zu viele Kopfzeilen.");
      }
      if (const auto fault = FieldLineFault(std::string_view(line_).substr(0, line_.size() - 2)); !fault.empty()) {
        return refuse(400, "Bad Request", fault);
      }
    }
    firstLine_ = false;
    head_ += line_;
    line_.clear();
    return true;
  }

  // What the whole head says of the body: how it is framed; that GET and
  // HEAD carry none (one sent anyway would be read as the next request of
  // the connection) and POST, PUT and PATCH say how long theirs is; that it
  // keeps within its route's limit, an announced length refused before a
  // byte of it is read. Then the body's pace.
  bool checkHead() {
    std::optional<std::uint64_t> length;
    if (!frame(HeadFields(head_), length)) {
      return refuse(400, "Bad Request", "Die Länge des Inhalts der Anfrage ist nicht eindeutig.");
    }
    const auto [method, path] = MethodAndPath(head_);
    if ((method == "GET" || method == "HEAD") && !body_.Whole()) {
      return refuse(400, "Bad Request", "Eine Anfrage mit GET oder HEAD trägt keinen Inhalt.");
    }
    if (CarriesBody(method) && !length && !body_.Chunked()) {
      return refuse(411, "Length Required", "Die Anfrage sagt nicht, wie lang ihr Inhalt ist.");
    }
    cap_ = server_.BodyLimit(method, path);
    if (length && *length > cap_) return refuse(413, "Payload Too Large", "body too large");
    pace_ = Pace(limits_.TransferGrace, limits_.MinTransferRate);
    return true;
  }

  // Takes the body's framing from the head's fields. Two framings at once,
  // a coding other than chunked alone, or a length that is not one number,
  // are the stuff of request smuggling: false, never guessed.
  bool frame(const Fields& fields, std::optional<std::uint64_t>& length) {
    std::optional<std::string> text;
    int encodings = 0;
    bool chunked = false;
    for (const auto& [name, value] : fields) {
      if (name == "transfer-encoding") {
        ++encodings;
        chunked = ToLower(value) == "chunked";
      } else if (name == "content-length") {
        if (text && *text != value) return false;
        text = value;
      }
    }
    if (encodings > 1 || (encodings == 1 && (!chunked || text))) return false;
    if (chunked) {
      body_ = BodyFrame::InChunks();
    } else if (text) {
      length = LengthValue(*text);
      if (!length) return false;
      body_ = BodyFrame::Length(*length);
    }
    return true;
  }

  bool refuse(int status, std::string_view reason, std::string_view text) {
    const std::string body = std::string(text) + "\n";
    const std::string response = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
                                 std::string(kOwnAnswerHeaders) + "Connection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)sendAll(response);
    failed_ = true;
    closeAfter_ = true;
    return false;
  }

  socket_t sock_;
  const HttpServer& server_;
  HeadLimits limits_;
  std::chrono::milliseconds readTimeout_;
  std::chrono::milliseconds writeTimeout_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  bool inHead_ = false;
  bool answering_ = false;
  bool closeAfter_ = false;
  BodyFrame body_;
  std::size_t cap_ = std::numeric_limits<std::size_t>::max();
  // Waits count against it also where the library only asks whether the
  // socket is ready.
  mutable Pace pace_;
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

std::size_t HttpServer::BodyLimit(std::string_view, std::string_view path) const {
  return TakesUpload(path) ? kMaxUploadBody : 2 * kMaxBody;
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
  GuardedStream stream(sock, *this, limits_, Millis(read_timeout_sec_, read_timeout_usec_),
                       Millis(write_timeout_sec_, write_timeout_usec_));
  const auto idle = std::chrono::seconds(keep_alive_timeout_sec_);
  bool ok = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!stream.Buffered() && !idleWait(sock, idle)) break;
    stream.BeginRequest();
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    if (stream.CloseAfter()) {
      LingeringClose(sock);
      return ok;
    }
    if (!ok || closed || stream.Failed()) break;
  }
  CloseSocket(sock);
  return ok;
}

}  // namespace orvanta::web
