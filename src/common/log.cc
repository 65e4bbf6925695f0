/*
 * Builds log lines of key=value pairs and writes them to stderr and, while one is open, to a file.
 * Info and Error go through Write, which has FormatLine put time, level and msg ahead of the
 * caller's attributes. One mutex guards the file handle in Write and Close, so lines from several
 * threads do not mix and none meets a handle being closed.
 */
#include "orvanta/common/log.h"

#include <cctz/time_zone.h>
#include <fmt/format.h>

#include "local_zone.h"
#include "orvanta/common/file.h"
#include "orvanta/common/quote.h"
#include "orvanta/common/rfc3339.h"

namespace orvanta {
namespace {

// The key goes out as it stands; only the value may be quoted: msg=ready, but msg="not ready".
void AppendPair(std::string& line, std::string_view key, std::string_view value) {
  line += key;
  line += '=';
  if (NeedsLogQuoting(value)) {
    line += Quote(value);
  } else {
    line += value;
  }
}

std::string FormatTime(std::chrono::system_clock::time_point at) {
  return FormatRFC3339(std::chrono::floor<std::chrono::microseconds>(at), LocalZoneAt(at), Fraction::Millis);
}

}  // namespace

Logger Logger::Open(const std::string& path) {
  Logger logger;
  logger.file_ = CreateTruncated(path);
  return logger;
}

// The new logger gets a mutex of its own. Clearing the source leaves one destructor to close the
// file. No lock is taken, so no other thread may be using the source.
Logger::Logger(Logger&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }

Logger::~Logger() { Close(); }

void Logger::Close() {
  std::lock_guard lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void Logger::Info(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  Write("INFO", msg, attrs);
}

void Logger::Error(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  Write("ERROR", msg, attrs);
}

std::string Logger::FormatLine(std::chrono::system_clock::time_point at,
                               std::string_view level, std::string_view msg,
                               std::initializer_list<LogAttr> attrs) {
  std::string line;
  AppendPair(line, "time", FormatTime(at));
  line += ' ';
  AppendPair(line, "level", level);
  line += ' ';
  AppendPair(line, "msg", msg);
  for (const LogAttr& attr : attrs) {
    line += ' ';
    AppendPair(line, attr.key, attr.value);
  }
  return line;
}

void Logger::Write(std::string_view level, std::string_view msg,
                   std::initializer_list<LogAttr> attrs) {
  std::string line = FormatLine(std::chrono::system_clock::now(), level, msg, attrs) + "\n";
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (file_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), file_);
    // Flushed line by line, so that a crash does not lose what stdio still buffers.
    std::fflush(file_);
  }
}

}  // namespace orvanta
