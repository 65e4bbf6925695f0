/*
 * Provides the system services on Linux: signals, the browser start, the listening socket and
 * folder lookups. prepareProcess blocks the stop signals and stopRequested later collects them, so
 * the first must run before other threads start; openBrowser lifts the block for its child.
 * programFile and userDataFolder report failure as an empty text, which callers must check.
 */
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "orvanta/app/platform.h"

extern char** environ;

namespace orvanta::app {

void prepareProcess() {
  // Console mode waits for these itself; every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// Needs an argc of at least 1, since the program's name is skipped.
std::vector<std::string> programArguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

bool stopRequested(std::chrono::milliseconds wait) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  // timespec takes whole seconds and the rest in nanoseconds: 1500 ms becomes 1 s and 500000000
  // ns.
  const timespec tick{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(wait - seconds).count())};
  // Takes one pending signal off the queue; when the time runs out the call returns -1, which
  // gives false.
  return sigtimedwait(&set, nullptr, &tick) > 0;
}

Status openBrowser(const std::string& url) {
  pid_t pid = 0;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  // The program blocks SIGINT and SIGTERM in every thread to wait for them;
  // the browser must start with them unblocked and at their defaults (and
  // SIGPIPE too, whatever became of it here).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, stops;
  sigemptyset(&none);
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &stops);
  // Without these flags the mask and the default handlers set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int err = posix_spawnp(&pid, "xdg-open", nullptr, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(Error(fmt::format("exec: \"xdg-open\": {}", std::strerror(err))));
  // Collects the child's exit status when it ends, so that no zombie stays behind and the caller
  // need not wait.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

void exclusivePort(std::uintptr_t socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::string lastSocketErrorText() {
  // errno must still hold the socket call's error, so this has to be asked before another call
  // changes it.
  std::string text = std::strerror(errno != 0 ? errno : EADDRINUSE);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string programFile() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : path.string();
}

bool systemProgramFolder(const std::string& folder) {
  // The closing slash keeps a folder such as /usrdata out.
  return folder.starts_with("/usr/") || folder == "/bin" || folder == "/sbin";
}

std::string userDataFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return (std::filesystem::path(data) / "orvanta").string();
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  return (std::filesystem::path(home) / ".local" / "share" / "orvanta").string();
}

}  // namespace orvanta::app
