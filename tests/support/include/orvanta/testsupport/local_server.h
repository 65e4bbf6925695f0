#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <thread>

// An HTTP server on 127.0.0.1 and a free port, serving in the background
// for the lifetime of the object.
class LocalServer {
 public:
  LocalServer() : server_(std::make_unique<httplib::Server>()) {}
  // Serves through a server of a derived kind (the program's own).
  explicit LocalServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {}
  ~LocalServer() { Stop(); }
  httplib::Server& Http() { return *server_; }
  void Start() {
    Bind();
    Listen();
  }
  // Bind first when the port must be known before the routes are set.
  int Bind() { return port_ = server_->bind_to_any_port("127.0.0.1"); }
  void Listen() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  std::string Base(const std::string& prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + prefix;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};
