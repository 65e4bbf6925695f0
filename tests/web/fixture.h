#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "demo_house.h"
#include "orvanta/telegram/telegram.h"
#include "orvanta/testsupport/local_server.h"
#include "orvanta/web/http_server.h"
#include "orvanta/web/server.h"

namespace orvanta::web {

inline Instant BerlinNoon(int y, int m, int d) {
  const auto tp = cctz::convert(cctz::civil_second(y, m, d, 12, 0, 0), telegram::Local());
  return std::chrono::time_point_cast<std::chrono::microseconds>(tp);
}

// The value a water meter of the demo house shows at the end of `day`, read
// the way the evaluation does (the last reception within five days before).
inline std::int64_t DemoRegister(const demo::DemoMeter& m, const telegram::Day& first, const telegram::Day& day) {
  demo::MeterWalk walk(m, first);
  std::optional<std::int64_t> found;
  while (true) {
    const auto r = walk.Next();
    if (walk.Day() > day) break;
    if (walk.Day() >= day.AddDays(-5) && demo::Received(m, walk.Day())) found = r.Current;
    if (walk.Day() == day) break;
  }
  EXPECT_TRUE(found);
  return found.value_or(0);
}

inline std::string RowOf(const std::string& page, const std::string& unit) {
  const auto at = page.find("<strong class=\"unit-name\">" + unit + "</strong>");
  if (at == std::string::npos) return "";
  const auto end = page.find("</tr>", at);
  return page.substr(at, end - at);
}

inline const std::string kKey(64, 'a');
inline const std::string kCSRF(64, 'c');

// A web application on a data folder of its own, served on a free port.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(telegram::Init());
    root_ = std::filesystem::temp_directory_path() /
            ("orvanta-web-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
  }
  void TearDown() override {
    http_.Stop();
    server_.Close();
    std::filesystem::remove_all(root_);
  }
  void Start(const std::string& mailbox = "http://127.0.0.1:9/v1") {
    const int port = http_.Bind();
    server_.Root = root_.string();
    server_.Key = kKey;
    server_.CSRF = kCSRF;
    server_.Mailbox = std::make_shared<mailbox::Client>(mailbox, 5);
    server_.Hosts = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
    server_.Version = "1.2.3";
    ASSERT_TRUE(server_.Load());
    server_.Mount(http_.Http());
    http_.Listen();
  }
  // Served in-process: httplib's client decodes the Location header, this
  // shows it as sent.
  Response Direct(const std::string& method, const std::string& path, const std::string& form = "") {
    httplib::Request raw;
    raw.method = method;
    raw.path = path;
    raw.headers = {{"Host", server_.Hosts[0]}, {"Cookie", "orvanta=" + kKey},
                   {"Content-Type", "application/x-www-form-urlencoded"}};
    Request req(raw, method == "POST" ? WithVersion(path, form) : form);
    Response res;
    server_.Serve(req, res);
    return res;
  }
  httplib::Headers Cookie() const { return {{"Cookie", "orvanta=" + kKey}}; }
  // A form of the master data pages carries the version of the page it is
  // on: the current one, unless the test sends its own.
  std::string WithVersion(const std::string& path, const std::string& form) {
    const bool masterForm = path.find("/masterdata") != std::string::npos || path.ends_with("/access");
    if (!masterForm || !path.starts_with("/house/") || form.find("md_version=") != std::string::npos) return form;
    const std::string id = path.substr(7, path.find('/', 7) - 7);
    const auto h = server_.house(id);
    if (!h) return form;
    return form + (form.empty() ? "" : "&") + "md_version=" + h->Versioned().Version;
  }
  // Generous: under a sanitizer the demo house's key derivation alone takes
  // seconds.
  static constexpr int kReadSeconds = 60;
  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", http_.Port());
    c.set_read_timeout(kReadSeconds);
    return c.Get(path, Cookie());
  }
  // The state of a house's work of `kind` once it has ended (or after 15 s).
  nlohmann::json WorkEnded(const std::string& house, const std::string& kind) {
    nlohmann::json status;
    for (int i = 0; i < 300; ++i) {
      status = nlohmann::json::parse(Get("/house/" + house + "/arbeit/" + kind + ".json")->body);
      if (!status["running"].get<bool>()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status;
  }
  httplib::Result Post(const std::string& path, const std::string& form = "") {
    httplib::Client c("127.0.0.1", http_.Port());
    c.set_read_timeout(kReadSeconds);
    return c.Post(path, Cookie(), WithVersion(path, form), "application/x-www-form-urlencoded");
  }

  std::filesystem::path root_;
  Server server_;
  LocalServer http_{std::make_unique<HttpServer>()};
};

}  // namespace orvanta::web
