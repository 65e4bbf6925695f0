// orvanta-collector --secret SECRET --mailbox URL [--from DAY] [--until DAY] [--loop]
//
// Acts as a trelvik with the demo house's meters: uploads the telegrams of
// the given days (default: the seven days up to today) to its mailbox. With
// --loop it keeps polling its settings and uploads again whenever a new
// settings version arrives.

#include <chrono>
#include <iostream>
#include <thread>

#include "collector.h"

using namespace orvanta;

int main(int argc, char** argv) {
  std::string secret, base, from, until;
  bool loop = false;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (opt == "--secret") secret = value();
    else if (opt == "--mailbox") base = value();
    else if (opt == "--from") from = value();
    else if (opt == "--until") until = value();
    else if (opt == "--loop") loop = true;
    else {
      std::cerr << "usage: orvanta-collector --secret SECRET --mailbox URL [--from DAY] [--until DAY] [--loop]\n";
      return 2;
    }
  }
  auto collector = tools::Collector::New(secret, base);
  if (!collector || base.empty()) {
    std::cerr << "orvanta-collector: " << (collector ? "--mailbox is missing" : collector.error().Text()) << "\n";
    return 2;
  }
  const auto days = [&]() -> std::pair<telegram::Day, telegram::Day> {
    telegram::Day to = until.empty() ? telegram::DayOf(SystemNow()) : telegram::ParseDay(until).value();
    telegram::Day start = from.empty() ? to.AddDays(-6) : telegram::ParseDay(from).value();
    return {start, to};
  };
  const demo::DemoHouse house = demo::BuildDemoHouse();
  auto upload = [&] {
    (void)collector->PollSettings();
    auto [start, to] = days();
    const auto unix = static_cast<std::uint32_t>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    auto sent = collector->Upload(house.Meters, start, to, unix);
    if (!sent) {
      std::cerr << "orvanta-collector: " << sent.error().Text() << "\n";
      return false;
    }
    std::cout << "orvanta-collector: uploaded " << *sent << " telegrams (" << start.String() << " to " << to.String()
              << ", settings " << collector->Settings().Version << ")" << std::endl;
    return true;
  };
  if (!upload()) return 1;
  while (loop) {
    std::this_thread::sleep_for(std::chrono::seconds(collector->Settings().ConfigPollSeconds));
    const std::uint32_t before = collector->Settings().Version;
    auto settings = collector->PollSettings();
    if (settings && *settings && collector->Settings().Version != before) upload();
  }
  return 0;
}
