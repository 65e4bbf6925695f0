#pragma once

// A throwaway mailbox service at scale for tests and benchmarks: PostgreSQL,
// two service processes and nginx, started by tools/mailbox/stack.sh in a
// folder of its own and stopped with the object, and plain HTTP to any of
// its parts.

#include <httplib.h>

#include <string>

namespace orvanta::testing {

class Stack {
 public:
  // `options` go to both service processes; openLimits lifts nginx's
  // limits per client address (a benchmark's clients share one address).
  // `dir`: where to keep it (it must be empty); by default a new temporary folder.
  explicit Stack(const std::string& options = "", bool openLimits = false, const std::string& dir = "");
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  bool Started() const { return !url_.empty(); }
  const std::string& Why() const { return why_; }
  // Base addresses with the prefix "/v1": nginx, and each process.
  const std::string& Url() const { return url_; }
  const std::string& Replica(int n) const { return n == 1 ? replica1_ : replica2_; }
  const std::string& Database() const { return database_; }
  // The folder with the processes' pid files and logs.
  const std::string& Dir() const { return dir_; }
  // Runs `stack COMMAND DIR ARGS`; true when it ended well.
  bool Do(const std::string& command, const std::string& args = "") const;

 private:
  std::string dir_, url_, replica1_, replica2_, database_, why_;
};

// The path of the program orvanta-mailbox.
std::string MailboxProgram();

// A client for a base address such as "http://127.0.0.1:8229/v1".
httplib::Client ClientFor(const std::string& base);
// The path of `base` ("/v1").
std::string PrefixOf(const std::string& base);

}  // namespace orvanta::testing
