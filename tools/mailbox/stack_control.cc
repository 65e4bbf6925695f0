// Drives tools/mailbox/stack.sh.

#include "stack_control.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace orvanta::testing {
namespace {

// Merges the command's error output into the returned text, so a failed start can be explained by
// what the script printed. `code` is -1 when no pipe opens, otherwise the raw wait status of
// pclose, not the exit code; callers only compare it with 0.
std::string Run(const std::string& command, int& code) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    code = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  code = ::pclose(pipe);
  return out;
}

std::string Script() { return ORVANTA_STACK_SCRIPT; }

}  // namespace

Stack::Stack(const std::string& options, bool openLimits, const std::string& dir) {
  // The process id separates programs running at once, the counter the stacks within one:
  // orvanta-stack-4711-0, then orvanta-stack-4711-1.
  static std::atomic<int> count{0};
  dir_ = !dir.empty() ? dir
                      : (std::filesystem::temp_directory_path() /
                         ("orvanta-stack-" + std::to_string(::getpid()) + "-" + std::to_string(count++)))
                            .string();
  int code = 0;
  const std::string out = Run(std::string("ORVANTA_MAILBOX='" ORVANTA_MAILBOX_PROGRAM "' STACK_OPEN_LIMITS=") +
                                  (openLimits ? "1" : "0") +
                                  " STACK_MAILBOX_OPTIONS='" + options + "' " +
                                  Script() + " start " + dir_,
                              code);
  if (code != 0) {
    why_ = out;
    return;
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first "=", so a value may itself contain that sign; lines without one are
    // skipped.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "STACK_URL") url_ = value;
    if (key == "STACK_REPLICA1") replica1_ = value;
    if (key == "STACK_REPLICA2") replica2_ = value;
    if (key == "STACK_DATABASE") database_ = value;
  }
  // Started() looks only at url_, so a script that ended well without printing STACK_URL still
  // counts as not started.
  if (url_.empty()) why_ = out;
}

Stack::~Stack() { Do("stop"); }

bool Stack::Do(const std::string& command, const std::string& args) const {
  int code = 0;
  Run("ORVANTA_MAILBOX='" ORVANTA_MAILBOX_PROGRAM "' " + Script() + " " + command + " " + dir_ + " " + args, code);
  return code == 0;
}

std::string MailboxProgram() { return ORVANTA_MAILBOX_PROGRAM; }

httplib::Client ClientFor(const std::string& base) {
  const auto hostStart = base.find("://") + 3;
  const auto path = base.find('/', hostStart);
  httplib::Client client(base.substr(0, path));
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  return client;
}

std::string PrefixOf(const std::string& base) {
  const auto path = base.find('/', base.find("://") + 3);
  return path == std::string::npos ? "" : base.substr(path);
}

}  // namespace orvanta::testing
