// orvanta-collector --secret SECRET --mailbox URL [--from DAY] [--until DAY] [--loop]
// orvanta-collector --lan HOST:PORT --password PW --mailbox URL [--eval URL] [--from DAY] [--until DAY]
//
// Acts as a trelvik with the demo house's meters: uploads the telegrams of
// the given days (default: the seven days up to today) to its mailbox. With
// --loop it keeps polling its settings and uploads again whenever a new
// settings version arrives. With --lan it serves the device's own web
// interface instead, where orvanta sets it up, until it is ended.

#include <chrono>
#include <iostream>
#include <thread>

#include "collector.h"
#include "lan.h"

using namespace orvanta;

int main(int argc, char** argv) {
  std::string secret, base, from, until, lan, password, eval;
  bool loop = false;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (opt == "--secret") secret = value();
    else if (opt == "--mailbox") base = value();
    else if (opt == "--from") from = value();
    else if (opt == "--until") until = value();
    else if (opt == "--loop") loop = true;
    else if (opt == "--lan") lan = value();
    else if (opt == "--password") password = value();
    else if (opt == "--eval") eval = value();
    else {
      std::cerr << "usage: orvanta-collector --secret SECRET --mailbox URL [--from DAY] [--until DAY] [--loop]\n"
                   "       orvanta-collector --lan HOST:PORT --password PW --mailbox URL [--eval URL]\n";
      return 2;
    }
  }
  const auto days = [&]() -> std::pair<telegram::Day, telegram::Day> {
    telegram::Day to = until.empty() ? telegram::DayOf(SystemNow()) : telegram::ParseDay(until).value();
    telegram::Day start = from.empty() ? to.AddDays(-6) : telegram::ParseDay(from).value();
    return {start, to};
  };
  if (!lan.empty()) {
    const auto colon = lan.rfind(':');
    const auto [start, to] = days();
    tools::LanDevice device({.Password = password, .EvalURL = eval, .MailboxBase = base,
                             .Meters = demo::BuildDemoHouse().Meters, .From = start, .To = to});
    httplib::Server http;
    device.Register(http);
    std::cout << "orvanta-collector: device interface on http://" << lan << std::endl;
    if (colon == std::string::npos || !http.listen(lan.substr(0, colon), std::stoi(lan.substr(colon + 1)))) {
      std::cerr << "orvanta-collector: cannot listen on " << lan << "\n";
      return 1;
    }
    return 0;
  }
  auto collector = tools::Collector::New(secret, base);
  if (!collector || base.empty()) {
    std::cerr << "orvanta-collector: " << (collector ? "--mailbox is missing" : collector.error().Text()) << "\n";
    return 2;
  }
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
