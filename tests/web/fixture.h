#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "orvanta/telegram/telegram.h"
#include "orvanta/testsupport/local_server.h"
#include "orvanta/web/http_server.h"
#include "orvanta/web/server.h"

namespace orvanta::web {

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
    Request req(raw, form);
    Response res;
    server_.Serve(req, res);
    return res;
  }
  httplib::Headers Cookie() const { return {{"Cookie", "orvanta=" + kKey}}; }
  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", http_.Port());
    return c.Get(path, Cookie());
  }
  httplib::Result Post(const std::string& path, const std::string& form = "") {
    httplib::Client c("127.0.0.1", http_.Port());
    return c.Post(path, Cookie(), form, "application/x-www-form-urlencoded");
  }

  std::filesystem::path root_;
  Server server_;
  LocalServer http_{std::make_unique<HttpServer>()};
};

}  // namespace orvanta::web
