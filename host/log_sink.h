// SPDX-License-Identifier: Apache-2.0
// Where the reference host writes what a module logs (service 3): standard
// error, a file, the system log, memory, or memory and another sink at once.
//
// Threads: write() may be called from any thread at once (a module logs from
// every request it runs); each sink serialises its own output. Ownership: the
// caller owns a sink and keeps it alive while a host writes to it.
#pragma once
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qvhost {

struct LogEntry {
  long number;
  long severity;
  std::string text;
};

// "number severity text", the form every sink writes.
std::string format_log_line(long number, long severity, std::string_view text);

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(long number, long severity, std::string_view text) = 0;
};

class StderrSink final : public LogSink {
 public:
  void write(long number, long severity, std::string_view text) override;
};

// Appends lines to a file, each "TIME PID number severity text" with the
// time in ISO 8601 (UTC, to the second) and this process's id, so the lines
// of several hosts sharing one file can be told apart and ordered. ok() is
// false when the file could not be opened; error() then says why. A write
// that fails is told once on standard error, and write_failed() stays true,
// so the program's exit status can say so too.
class FileSink final : public LogSink {
 public:
  explicit FileSink(const std::string& path);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  bool ok() const { return file_ != nullptr; }
  const std::string& error() const { return error_; }
  bool write_failed() const { return failed_.load(); }
  void write(long number, long severity, std::string_view text) override;

 private:
  void report_failure(int error);

  std::string path_;
  std::FILE* file_ = nullptr;
  std::string error_;
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
};

// "2026-12-23T21:40:05Z 4242 ": the time and process id a file log line
// starts with.
std::string log_line_stamp();

// The system log (syslog, facility auth, tagged "qvhost" with the process
// id; severity 8 as an error, anything else as information). Null where the
// system has none (Windows).
std::unique_ptr<LogSink> make_syslog_sink();

// Keeps every entry in memory, for tests and for front ends that report what
// the module logged for one request.
class CaptureSink final : public LogSink {
 public:
  void write(long number, long severity, std::string_view text) override;
  std::vector<LogEntry> entries() const;
  std::vector<std::string> lines() const;  // formatted as format_log_line
  bool contains(long number, long severity, std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

// Keeps every entry and passes it on to another sink (null: nowhere).
class TeeSink final : public LogSink {
 public:
  explicit TeeSink(LogSink* next) : next_(next) {}
  void write(long number, long severity, std::string_view text) override;
  CaptureSink& capture() { return capture_; }

 private:
  LogSink* next_;
  CaptureSink capture_;
};

}  // namespace qvhost
