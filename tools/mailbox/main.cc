// orvanta-mailbox --listen 127.0.0.1:PORT --dir FOLDER [--prefix /v1] [--daily-limit N]
//
// A local mailbox service for development: orvanta talks to it when started
// with -mailbox http://127.0.0.1:PORT/v1, and the collector simulator
// uploads to it.

#include <csignal>
#include <iostream>
#include <string>

#include "service.h"

namespace {

httplib::Server* g_server = nullptr;

void Stop(int) {
  if (g_server != nullptr) g_server->stop();
}

int Usage() {
  std::cerr << "usage: orvanta-mailbox --listen 127.0.0.1:PORT --dir FOLDER [--prefix /v1] [--daily-limit N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8229", dir, prefix = "/v1";
  int limit = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--listen") {
      listen = value;
    } else if (opt == "--dir") {
      dir = value;
    } else if (opt == "--prefix") {
      prefix = value;
    } else if (opt == "--daily-limit") {
      limit = std::stoi(value);
    } else {
      return Usage();
    }
  }
  if (argc % 2 == 0 || dir.empty()) return Usage();
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage();
  const std::string host = listen.substr(0, colon);
  const int port = std::stoi(listen.substr(colon + 1));

  orvanta::tools::MailboxService service(dir, limit);
  httplib::Server server;
  service.Register(server, prefix);
  g_server = &server;
  std::signal(SIGINT, Stop);
  std::signal(SIGTERM, Stop);
  if (!server.bind_to_port(host, port)) {
    std::cerr << "orvanta-mailbox: cannot listen on " << listen << "\n";
    return 1;
  }
  std::cout << "orvanta-mailbox: http://" << listen << prefix << " (" << dir << ")" << std::endl;
  server.listen_after_bind();
  return 0;
}
