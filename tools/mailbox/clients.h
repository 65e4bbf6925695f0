#pragma once

// What the service counts per client: requests (a token bucket) and new
// mailboxes per hour. Clients are counted by their network, not their
// address: an IPv6 subscriber holds a whole /64. Entries that carry no
// state any more are dropped, and the number kept is bounded, so that
// neither many addresses nor a long run make the service's memory grow.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::tools {

// The key a client address is counted by: IPv4 as it is (also when mapped
// into IPv6), IPv6 as its /64 ("2001:db8:1:2::/64"); any other text as it is.
std::string ClientKey(std::string_view address);

class ClientLimits {
 public:
  using Clock = std::chrono::steady_clock;
  // Beyond `maxClients` tracked at once, further clients share one entry:
  // stricter for them, never more memory.
  ClientLimits(double requestsPerSecond, double burst, int newBoxesPerHour, std::size_t maxClients = 100000);

  // None when the request may go; otherwise the seconds to wait.
  std::optional<long long> Request(const std::string& key, Clock::time_point now);
  std::optional<long long> NewBox(const std::string& key, Clock::time_point now);
  // Clients with state kept.
  std::size_t Tracked();

 private:
  struct Bucket {
    double Tokens = 0;
    Clock::time_point Filled;
  };
  // The entry's key: the client's, or the shared one when full.
  template <class Map>
  std::string slot(const Map& map, const std::string& key, Clock::time_point now);
  void prune(Clock::time_point now);

  double rate_, burst_;
  int boxesPerHour_;
  std::size_t max_;
  std::size_t pruneAt_ = 1024;
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
  std::map<std::string, std::deque<Clock::time_point>> created_;
};

}  // namespace orvanta::tools
