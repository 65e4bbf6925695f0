#pragma once

// The program as a child process of a test: a free port to give it, and
// the process, killed and reaped when the test lets go of it.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace orvanta::testprogram {

inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Process {
  pid_t pid = 0;
  std::filesystem::path err;
  // The exit code, or 128 + the signal that ended it.
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Process() {
    if (pid != 0) {
      ::kill(pid, SIGKILL);
      Wait();
    }
  }
};

// Starts `args` (the program first) with its output in the files `out`
// and `err`; an empty pid when it cannot be started.
inline std::unique_ptr<Process> Spawn(const std::vector<std::string>& args, const std::filesystem::path& out,
                                      const std::filesystem::path& err, char** env = environ) {
  auto p = std::make_unique<Process>();
  p->err = err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&p->pid, argv[0], &actions, nullptr, argv.data(), env) != 0) p->pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return p;
}

}  // namespace orvanta::testprogram
