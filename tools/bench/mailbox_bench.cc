// orvanta-bench-mailbox [SECONDS] [CLIENTS]: the mailbox service under the
// load of many collectors and tenants, (a) as one process on a folder and
// (b) as nginx, two processes and PostgreSQL on this machine. A collector
// puts a sealed upload of about 100 KB and then fetches its settings; a
// tenant opens the viewer and fetches a sealed page of about 330 KB. Each
// phase runs SECONDS (default 60) with CLIENTS (default 50) at once.
// Prints requests per second, latencies, failures, the peak memory of each
// process and the database's size per mailbox.

#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/mailbox/crypto.h"
#include "percentile.h"
#include "stack_control.h"

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;

// Lifts every limit the load would otherwise meet: all clients come from one address.
constexpr char kOpenLimits[] = "--rate 1000000 --burst 1000000 --new-per-hour 100000000 --max-connections 100000";

using bench::Percentile;

long PeakKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::vector<int> ChildrenOf(int parent) {
  std::vector<int> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

int PidIn(const std::string& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  return pid;
}

struct Mailbox {
  mailbox::Keys Keys;
  std::string Auth;
};

std::vector<Mailbox> MakeBoxes(int n) {
  std::vector<Mailbox> boxes;
  for (int i = 0; i < n; ++i) {
    mailbox::Keys keys = mailbox::Derive("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST").value();
    keys.ID[0] = static_cast<std::uint8_t>(i);
    keys.ID[1] = static_cast<std::uint8_t>(i >> 8);
    keys.ID[2] = static_cast<std::uint8_t>(i >> 16);
    boxes.push_back({keys, "Bearer " + keys.TokenHex()});
  }
  return boxes;
}

struct Figures {
  std::vector<double> Millis;
  int Failed = 0;
  std::map<int, int> FailedBy;
};

// `clients` threads each doing `act` over and over for `seconds`; act
// returns the statuses of its requests with their times.
template <class Act>
Figures Drive(int seconds, int clients, Act act) {
  Figures all;
  std::mutex mu;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Figures mine;
      for (int round = 0; Clock::now() < end; ++round) act(c, round, mine);
      std::lock_guard lock(mu);
      all.Millis.insert(all.Millis.end(), mine.Millis.begin(), mine.Millis.end());
      all.Failed += mine.Failed;
      for (auto [s, n] : mine.FailedBy) all.FailedBy[s] += n;
    });
  }
  for (auto& t : threads) t.join();
  return all;
}

void Timed(Figures& f, const std::function<httplib::Result()>& request, int want, bool strict = true) {
  const auto start = Clock::now();
  auto res = request();
  f.Millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  const int status = res ? res->status : -1;
  // A collector's settings may not be there yet: 404 is an answer too.
  const bool good = status == want || (want == 201 && status == 204) || (want == 200 && status == 404 && !strict);
  if (!good) {
    ++f.Failed;
    ++f.FailedBy[status];
  }
}

// Each round of a client is two requests: `round` names what the second is.
void Print(const char* what, const char* round, int seconds, const Figures& f) {
  const double perSecond = static_cast<double>(f.Millis.size()) / seconds;
  std::printf("  %-10s %6.0f req/s (%4.0f %s/s)  p50 %6.1f ms  p99 %6.1f ms  failed %d", what, perSecond,
              perSecond / 2, round, Percentile(f.Millis, 0.5), Percentile(f.Millis, 0.99), f.Failed);
  for (auto [s, n] : f.FailedBy) std::printf(" [%d: %d]", s, n);
  std::printf("\n");
}

// The two phases against the service at `base`.
void Run(const std::string& base, int seconds, int clients) {
  const std::string prefix = testing::PrefixOf(base);
  // Sealed as a collector seals: the service reads the head, never the key.
  const auto boxes = MakeBoxes(clients * 200);
  const auto sealed = mailbox::SealNew(boxes[0].Keys.Key, mailbox::KindData, 1765000000, 40,
                                       Bytes(100 << 10, 7)).value();
  const std::string upload(sealed.begin(), sealed.end());
  const auto config = mailbox::SealNew(boxes[0].Keys.Key, mailbox::KindConfig, 1765000000, 0,
                                       Bytes(2000, 1)).value();
  const std::string page(330 << 10, 'p');
  // Tenants read pages of mailboxes that have them.
  {
    auto http = testing::ClientFor(base);
    for (int i = 0; i < 100; ++i) {
      const std::string path = prefix + "/mailbox/" + boxes[i].Keys.IDHex();
      const httplib::Headers auth = {{"Authorization", boxes[i].Auth}};
      http.Put(path + "/data", auth, upload, "application/octet-stream");
      http.Put(path + "/config", auth, std::string(config.begin(), config.end()), "application/octet-stream");
      http.Put(path + "/pages/0a", auth, page, "application/octet-stream");
    }
  }
  const Figures collectors = Drive(seconds, clients, [&](int c, int round, Figures& f) {
    thread_local auto http = testing::ClientFor(base);
    const Mailbox& box = boxes[(static_cast<std::size_t>(c) * 200 + round % 200) % boxes.size()];
    const std::string path = prefix + "/mailbox/" + box.Keys.IDHex();
    const httplib::Headers auth = {{"Authorization", box.Auth}};
    Timed(f, [&] { return http.Put(path + "/data", auth, upload, "application/octet-stream"); }, 201);
    Timed(f, [&] { return http.Get(path + "/config", auth); }, 200, false);
  });
  Print("collectors", "uploads", seconds, collectors);
  const Figures tenants = Drive(seconds, clients, [&](int c, int round, Figures& f) {
    thread_local auto http = testing::ClientFor(base);
    const std::string id = boxes[(c * 7 + round) % 100].Keys.IDHex();
    Timed(f, [&] { return http.Get(prefix + "/w/" + id + "/0a"); }, 200);
    Timed(f, [&] { return http.Get(prefix + "/mailbox/" + id + "/pages/0a"); }, 200);
  });
  Print("tenants", "page reads", seconds, tenants);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  std::printf("mailbox service, %d s per phase, %d clients at once\n", seconds, clients);

  // (a) One process on a folder.
  const auto dir = std::filesystem::temp_directory_path() / ("orvanta-bench-mailbox-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int out[2];
  if (::pipe(out) != 0) return 1;
  const pid_t single = ::fork();
  if (single == 0) {
    ::dup2(out[1], 1);
    const std::string folder = (dir / "boxes").string();
    std::vector<std::string> args = {testing::MailboxProgram(), "--dir", folder, "--listen", "127.0.0.1:0"};
    std::istringstream extra(kOpenLimits);
    for (std::string a; extra >> a;) args.push_back(a);
    std::vector<char*> argv2;
    for (auto& a : args) argv2.push_back(a.data());
    argv2.push_back(nullptr);
    ::execv(argv2[0], argv2.data());
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  const auto at = line.find("http://");
  if (at == std::string::npos) {
    std::fprintf(stderr, "orvanta-mailbox did not start: %s\n", line.c_str());
    return 1;
  }
  const std::string singleBase = line.substr(at, line.find(' ', at) - at);
  std::printf("(a) one process, folder store\n");
  Run(singleBase, seconds, clients);
  std::printf("  peak memory: orvanta-mailbox %ld MiB\n", PeakKiB(single) / 1024);
  ::kill(single, SIGTERM);
  ::waitpid(single, nullptr, 0);
  std::filesystem::remove_all(dir);

  // (b) nginx, two processes, PostgreSQL.
  testing::Stack stack(kOpenLimits, true);
  if (!stack.Started()) {
    std::fprintf(stderr, "the stack did not start: %s\n", stack.Why().c_str());
    return 1;
  }
  std::printf("(b) nginx, two processes, PostgreSQL\n");
  Run(stack.Url(), seconds, clients);
  long nginxPeak = 0, pgPeak = 0, pgMax = 0;
  for (int pid : ChildrenOf(PidIn(stack.Dir() + "/nginx/nginx.pid"))) nginxPeak = std::max(nginxPeak, PeakKiB(pid));
  const int postmaster = PidIn(stack.Dir() + "/pg/postmaster.pid");
  pgPeak = PeakKiB(postmaster);
  for (int pid : ChildrenOf(postmaster)) pgMax = std::max(pgMax, PeakKiB(pid));
  std::printf("  peak memory: process 1 %ld MiB, process 2 %ld MiB, nginx worker %ld MiB, postgres %ld MiB "
              "(largest backend %ld MiB, shared buffers counted in each)\n",
              PeakKiB(PidIn(stack.Dir() + "/replica1.pid")) / 1024, PeakKiB(PidIn(stack.Dir() + "/replica2.pid")) / 1024,
              nginxPeak / 1024, pgPeak / 1024, pgMax / 1024);
  PGconn* conn = PQconnectdb(stack.Database().c_str());
  PGresult* r = PQexec(conn,
                       "SELECT count(*), pg_database_size(current_database()), "
                       "pg_database_size(current_database()) / greatest(count(*), 1) FROM mailboxes");
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    std::printf("  database: %s mailboxes, %s MiB, %s KiB per mailbox (one 100 KB upload each, 100 with a page)\n",
                PQgetvalue(r, 0, 0), std::to_string(std::stoll(PQgetvalue(r, 0, 1)) >> 20).c_str(),
                std::to_string(std::stoll(PQgetvalue(r, 0, 2)) >> 10).c_str());
  }
  PQclear(r);
  PQfinish(conn);
  return 0;
}
