// SPDX-License-Identifier: Apache-2.0
#include "host/log_sink.h"
#include "platform/path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qvhost {

// Number 12, severity 8 and text "ready" give "12 8 ready". No line end is added: the sinks that
// write to a stream append their own.
std::string format_log_line(long number, long severity, std::string_view text) {
  std::string line = std::to_string(number);
  line += ' ';
  line += std::to_string(severity);
  line += ' ';
  line += text;
  return line;
}

void StderrSink::write(long number, long severity, std::string_view text) {
  // The line end joins the text before the write, so the whole line goes out in one fwrite and the
  // stream's own lock keeps lines of several threads apart.
  const std::string line = format_log_line(number, severity, text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

FileSink::FileSink(const std::string& path) : path_(path) {
  // The log is a file like the others: opened by the path rule (no link
  // another user planted, no FIFO to hang on), appended to, and made for
  // its owner alone when it is new.
  PlatFileHandle file = -1;
  PlatPathSeen seen;
  const PlatPath opened =
      plat_path_open(path.c_str(), PLAT_PATH_APPEND | PLAT_PATH_CREATE, 0600, &file, &seen);
  // The constructor reports by state: file_ set means ok(), otherwise file_ stays null, error_
  // holds the cause and write() drops every line.
  if (opened == PlatPath::ok) {
    file_ = plat_path_stream(file, PLAT_PATH_APPEND);
    if (file_ == nullptr) error_ = std::strerror(errno);
    return;
  }
  char line[512];
  plat_path_describe(opened, seen, line, sizeof line);
  error_ = line;
}

FileSink::~FileSink() {
  // Closing flushes what is still buffered, so it can be the first place a failure shows.
  if (file_ != nullptr && std::fclose(file_) != 0) report_failure(errno);
}

void FileSink::write(long number, long severity, std::string_view text) {
  if (file_ == nullptr) return;
  const std::string line = log_line_stamp() + format_log_line(number, severity, text) + "\n";
  std::lock_guard lock(mutex_);
  // Cleared so that a short write which sets no errno is reported as "short write" and not with a
  // stale cause.
  errno = 0;
  // The flush is checked as well, since fwrite may only fill the buffer and a full disk then shows
  // up in fflush.
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    report_failure(errno);
    // The stream's error mark is cleared so that the next line is tried afresh; failed_ stays set.
    std::clearerr(file_);
  }
}

void FileSink::report_failure(int error) {
  // Once: a full disk would otherwise repeat it for every line.
  if (failed_.exchange(true)) return;
  std::fprintf(stderr, "qvhost: writing the log file %s failed: %s (errno %d); its lines are lost\n",
               path_.c_str(), error != 0 ? std::strerror(error) : "short write", error);
}

void CaptureSink::write(long number, long severity, std::string_view text) {
  std::lock_guard lock(mutex_);
  entries_.push_back({number, severity, std::string(text)});
}

std::vector<LogEntry> CaptureSink::entries() const {
  // The caller gets a copy made under the lock, so it can walk the entries while other threads go
  // on logging.
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Reads entries_ directly: calling entries() here would lock the same mutex twice.
  for (const auto& e : entries_) out.push_back(format_log_line(e.number, e.severity, e.text));
  return out;
}

bool CaptureSink::contains(long number, long severity, std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.number == number && e.severity == severity && e.text == text) return true;
  return false;
}

void TeeSink::write(long number, long severity, std::string_view text) {
  // No lock is needed here, because capture_ locks itself. The entry is kept before next_ is
  // called, whatever that sink does with it.
  capture_.write(number, severity, text);
  if (next_ != nullptr) next_->write(number, severity, text);
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace qvhost
