#pragma once

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace orvanta {

struct LogAttr {
  std::string_view key;
  std::string value;
};

// One record per line in key=value form (time, level, msg, then the
// attributes), written to the log file and to standard error. Safe to use
// from many threads.
class Logger {
 public:
  // Logs to standard error only.
  Logger() = default;
  // Creates or truncates the file; when that fails the logger writes to
  // standard error alone, without a word about it.
  static Logger Open(const std::string& path);
  Logger(Logger&& other) noexcept;
  Logger& operator=(Logger&&) = delete;
  ~Logger();

  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Close();

  // The line of one record, without the line feed.
  static std::string FormatLine(std::chrono::system_clock::time_point at,
                                std::string_view level, std::string_view msg,
                                std::initializer_list<LogAttr> attrs);

 private:
  void Write(std::string_view level, std::string_view msg,
             std::initializer_list<LogAttr> attrs);
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

}  // namespace orvanta
