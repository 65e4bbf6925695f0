/*
 * Limits clients by two counts, each held per key under one mutex: a token bucket for requests and
 * a sliding hour of creation times for new mailboxes. ClientKey turns an address into the key, and
 * the caller passes that key to Request or NewBox together with the current time. Both first ask
 * slot which entry to use; it may prune idle entries and falls back to one shared entry when the
 * map is full.
 */
#include "clients.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>

namespace orvanta::tools {
namespace {

constexpr char kShared[] = "*";
constexpr auto kHour = std::chrono::hours(1);

}  // namespace

std::string ClientKey(std::string_view address) {
  const std::string text(address);
  std::array<unsigned char, 16> v6{};
  // IPv4 text does not parse as IPv6 and leaves here unchanged.
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return text;
  char out[INET6_ADDRSTRLEN] = "";
  const bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                      v6[10] == 0xff && v6[11] == 0xff;
  if (mapped) {
    inet_ntop(AF_INET, v6.data() + 12, out, sizeof out);
    return out;
  }
  // The last eight bytes name the host within its network, so two hosts that differ only there get
  // the same key.
  std::fill(v6.begin() + 8, v6.end(), 0);
  inet_ntop(AF_INET6, v6.data(), out, sizeof out);
  return std::string(out) + "/64";
}

ClientLimits::ClientLimits(double requestsPerSecond, double burst, int newBoxesPerHour, std::size_t maxClients)
    : rate_(requestsPerSecond), burst_(burst), boxesPerHour_(newBoxesPerHour), max_(std::max<std::size_t>(maxClients, 1)) {}

template <class Map>
std::string ClientLimits::slot(const Map& map, const std::string& key, Clock::time_point now) {
  // A client already tracked keeps its own entry even when the map is full.
  if (map.contains(key)) return key;
  if (map.size() >= pruneAt_) {
    prune(now);
    pruneAt_ = std::max<std::size_t>(1024, 2 * std::max(buckets_.size(), created_.size()));
  }
  return map.size() < max_ ? key : kShared;
}

std::optional<long long> ClientLimits::Request(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(slot(buckets_, key, now), Bucket{burst_, now});
  Bucket& b = it->second;
  const double seconds = std::chrono::duration<double>(now - b.Filled).count();
  // The refill is worked out from the time passed, with no timer. A `now` older than the last one
  // adds nothing, and the burst caps what a long pause can save up.
  b.Tokens = std::min(burst_, b.Tokens + std::max(0.0, seconds) * rate_);
  b.Filled = now;
  if (b.Tokens >= 1) {
    b.Tokens -= 1;
    return std::nullopt;
  }
  // The time until one whole token is there, rounded up: with 0.25 tokens and a rate of 0.1 per
  // second, 0.75 / 0.1 = 7.5 gives 8 seconds.
  return std::max(1LL, static_cast<long long>(std::ceil((1 - b.Tokens) / rate_)));
}

std::optional<long long> ClientLimits::NewBox(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto& times = created_[slot(created_, key, now)];
  while (!times.empty() && now - times.front() >= kHour) times.pop_front();
  if (static_cast<int>(times.size()) >= boxesPerHour_) {
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(times.front() + kHour - now);
    return std::max<long long>(1, wait.count());
  }
  // Only granted mailboxes are recorded, so a refused attempt does not prolong the wait.
  times.push_back(now);
  return std::nullopt;
}

std::size_t ClientLimits::Tracked() {
  std::lock_guard lock(mu_);
  return std::max(buckets_.size(), created_.size());
}

// A bucket that has filled up again and an hour without new mailboxes say
// nothing a fresh entry would not.
void ClientLimits::prune(Clock::time_point now) {
  // Callers hold mu_. The refill is only computed here, not stored: 3 tokens, 4 seconds and a rate
  // of 2 make 11, so with a burst of 10 the entry goes.
  std::erase_if(buckets_, [&](const auto& entry) {
    const double seconds = std::chrono::duration<double>(now - entry.second.Filled).count();
    return entry.second.Tokens + seconds * rate_ >= burst_;
  });
  std::erase_if(created_, [&](const auto& entry) {
    return entry.second.empty() || now - entry.second.back() >= kHour;
  });
}

}  // namespace orvanta::tools
