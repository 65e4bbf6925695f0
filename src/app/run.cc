#include "orvanta/app/run.h"

#include <fmt/format.h>
#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <stop_token>
#include <optional>
#include <thread>

#include "orvanta/app/tray.h"
#include "orvanta/common/file.h"
#include "orvanta/common/hex.h"
#include "orvanta/common/strings.h"
#include "orvanta/app/autostart.h"
#include "orvanta/app/platform.h"
#include "orvanta/web/http_server.h"

namespace orvanta::app {
namespace {

std::string address(int port) { return fmt::format("127.0.0.1:{}", port); }

// Go's listener error, for "Port %d ist belegt: %w".
Error listenError(int port, std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(fmt::format("listen tcp {}: bind: {}", address(port), text));
}

using Served = std::shared_future<bool>;

// How serving ended, once it has.
Status servedStatus(const Served& served) {
  if (served.get()) return {};
  return std::unexpected(Error("http: serving ended with an error"));
}

// How long the requests in flight and a round under way get to end once
// the program is asked to quit; everything that waits or talks to the
// network has been cancelled by then.
constexpr std::chrono::seconds kQuitBound(2);

// Stops the server and waits until serving has ended, at most until
// `deadline`; false when it had not ended by then. A stop that comes before
// the listener is running is lost (a signal right after start), so it is
// repeated until serving ends.
bool stopServing(httplib::Server& http, const Served& served, std::chrono::steady_clock::time_point deadline) {
  do {
    http.stop();
    if (std::chrono::steady_clock::now() >= deadline) return false;
  } while (served.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
  return true;
}

// Everything that must happen once on every way out, in reverse order of
// being armed.
class Shutdown {
 public:
  ~Shutdown() { Run(); }
  void Arm(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Waits for SIGINT/SIGTERM (blocked in every thread) or the end of serving.
Status console(const Config& cfg, const std::string& data, const Served& served) {
  std::printf(
      "orvanta läuft auf http://%s\nDaten: %s\nDieses Fenster offen lassen, solange der orvanta gebraucht "
      "wird. Beenden mit Strg+C.\n",
      address(cfg.Port).c_str(), data.c_str());
  if (cfg.Mailbox != DefaultMailbox()) std::printf("Mailbox: %s\n", cfg.Mailbox.c_str());
  std::fflush(stdout);
  while (true) {
    if (stopRequested(std::chrono::milliseconds(200))) return {};
    if (served.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return servedStatus(served);
  }
}

}  // namespace

std::string startURL(int port, const std::string& key) {
  return "http://" + address(port) + "/start?k=" + key;
}

std::string fetchSummary(web::Server& server) {
  std::string lines;
  for (const auto& h : server.Houses()) {
    const auto cfg = h->Config();
    if (cfg.Demo) continue;
    const auto state = cfg.Summary();
    if (state.Error.empty()) continue;
    lines += (lines.empty() ? "" : " ") + h->Name() + ": " + state.Error;
  }
  return lines.empty() ? "Abgeholt." : "Nicht abgeholt. " + lines;
}

Status run(const Config& cfg) {
  std::error_code ec;
  const std::string data = std::filesystem::absolute(PathOf(cfg.Data), ec).lexically_normal().string();
  if (ec) return std::unexpected(Error(ec.message()));
  if (auto made = MakeDirs(data); !made) return made;
  const std::string startFile = (PathOf(data) / kStartFile).string();

  web::HttpServer http;
  http.new_task_queue = [] { return new httplib::ThreadPool(web::kWorkers); };
  // Without the library's SO_REUSEPORT: a second instance must fail to bind.
  http.set_socket_options([](socket_t sock) { exclusivePort(static_cast<std::uintptr_t>(sock)); });
  errno = 0;
  if (!http.bind_to_port("127.0.0.1", cfg.Port)) {
    const std::string err = lastSocketErrorText();
    if (auto text = ReadWholeFile(startFile)) {
      const std::string url = Trim(*text);
      if (url.starts_with("http://" + address(cfg.Port) + "/")) {
        return cfg.Browser ? openBrowser(url) : Status{};
      }
    }
    return std::unexpected(Error::Wrap(fmt::format("Port {} ist belegt", cfg.Port), listenError(cfg.Port, err)));
  }
  http.WidenBacklog();

  Logger log = Logger::Open((PathOf(data) / kLogFile).string());
  // Uploads spooled and archives exported by a run that crashed or was
  // killed stay in the temporary folder otherwise.
  if (const int removed = TempDir::RemoveLeftBehind(
          {"orvanta-upload-", "qz-archive-export-", "qz-archive-import-", "orvanta-demo-"});
      removed > 0) {
    log.Info("temporary folders left by an earlier run removed", {{"count", std::to_string(removed)}});
  }
  web::Server server;
  std::promise<bool> servedPromise;
  const Served served = servedPromise.get_future().share();
  std::thread serving;
  // The automatic rounds end with this signal; `roundsEnded` once they have.
  std::stop_source rounds;
  std::thread automatic;
  std::promise<void> roundsPromise;
  const std::shared_future<void> roundsEnded = roundsPromise.get_future().share();
  Shutdown shutdown;  // after everything its steps touch, so it runs first
  shutdown.Arm([&log] { log.Close(); });

  unsigned char random[64];
  if (sodium_init() < 0) return std::unexpected(Error("reading random bytes: libsodium could not start"));
  randombytes_buf(random, sizeof random);
  server.Root = data;
  auto mailbox = std::make_shared<mailbox::Client>(cfg.Mailbox, 60);  // the client drops trailing "/"
  mailbox->CancelWith(server.StopToken());
  server.Mailbox = std::move(mailbox);
  server.Key = HexEncode(ByteView(random, 32));
  server.CSRF = HexEncode(ByteView(random + 32, 32));
  server.Hosts = {"127.0.0.1:" + std::to_string(cfg.Port), "localhost:" + std::to_string(cfg.Port)};
  server.Version = versionLabel();
  server.Log = &log;
  if (const std::string program = programFile(); usableProgramFile(program)) {
    server.Autostart = NewAutostart(startArgs(program, cfg, data));
  }
  if (auto loaded = server.Load(); !loaded) return loaded;
  shutdown.Arm([&server] { server.Close(); });

  const std::string url = startURL(cfg.Port, server.Key);
  if (auto written = WriteFileAtomic(startFile, url + "\n"); !written) return written;
  shutdown.Arm([&startFile] { std::filesystem::remove(PathOf(startFile)); });

  server.Mount(http);
  serving = std::thread([&http, p = std::move(servedPromise)]() mutable { p.set_value(http.listen_after_bind()); });
  // Quitting: everything that waits is cancelled first, then the round under
  // way and the requests in flight get kQuitBound to end. Beyond it they
  // end with the process: every file is written whole or not at all, so
  // only the start file and the log are seen to first.
  shutdown.Arm([&] {
    const auto deadline = std::chrono::steady_clock::now() + kQuitBound;
    const bool roundEnded = !automatic.joinable() || roundsEnded.wait_until(deadline) == std::future_status::ready;
    if (roundEnded && stopServing(http, served, deadline)) {
      if (automatic.joinable()) automatic.join();
      if (serving.joinable()) serving.join();
      return;
    }
    log.Info("stopped", {{"note", "work still under way was ended with the program"}});
    std::error_code ignored;
    std::filesystem::remove(PathOf(startFile), ignored);
    log.Close();
    std::_Exit(0);
  });
  shutdown.Arm([&server, &rounds] {
    server.Stop();
    rounds.request_stop();
  });

  log.Info("started", {{"version", server.Version},
                       {"address", address(cfg.Port)},
                       {"data", data},
                       {"mailbox", cfg.Mailbox}});
  if (cfg.Browser) {
    if (auto opened = openBrowser(url); !opened) log.Error("opening the browser", {{"error", opened.error().Text()}});
  }
  automatic = std::thread([&server, token = rounds.get_token(), done = std::move(roundsPromise)]() mutable {
    server.Auto(token);
    done.set_value();
  });

  // Notifications reach the icon once it exists; before, and in console
  // mode, they are dropped.
  std::mutex trayMu;
  std::optional<Tray> shownTray;
  server.Notify = [&trayMu, &shownTray](const std::string& title, const std::string& text) {
    std::lock_guard lock(trayMu);
    if (shownTray) shownTray->Notify(title, text);
  };
  const auto open = [&log, url] {
    if (auto opened = openBrowser(url); !opened) log.Error("opening the browser", {{"error", opened.error().Text()}});
  };
  TrayOptions tray;
  tray.Tip = "orvanta";
  tray.Menu = {{"Öffnen", open},
               {"Jetzt abholen",
                [&server] {
                  server.FetchAll();
                  server.Notify("orvanta", fetchSummary(server));
                }},
               {"", nullptr},
               {"Beenden", nullptr, true}};
  tray.Click = open;
  // The session ends: the process may be ended right after this returns.
  tray.EndSession = [&shutdown] { shutdown.Run(); };
  tray.Ready = [&](Tray& t) {
    {
      std::lock_guard lock(trayMu);
      shownTray = t;
    }
    // A server that stops serving by itself closes the tray and ends the program.
    std::thread([served, t]() mutable {
      served.wait();
      t.Quit();
    }).detach();
    if (cfg.Browser) {
      server.Notify("orvanta läuft im Hintergrund",
                    "Sein Symbol liegt im Infobereich der Taskleiste. Ein Klick darauf öffnet ihn, Beenden geht über "
                    "das Menü.");
    }
  };
  auto ran = Run(tray);
  {
    std::lock_guard lock(trayMu);
    shownTray.reset();
  }
  if (!ran && ran.error().Is(ErrUnsupported)) {
    const Status consoleRan = console(cfg, data, served);
    shutdown.Run();
    return consoleRan;
  }
  shutdown.Run();
  if (!ran) return ran;
  return servedStatus(served);
}

}  // namespace orvanta::app
