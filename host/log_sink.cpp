// SPDX-License-Identifier: Apache-2.0
#include "host/host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qvhost {

std::string format_log_line(long number, long severity, std::string_view text) {
  std::string line = std::to_string(number);
  line += ' ';
  line += std::to_string(severity);
  line += ' ';
  line += text;
  return line;
}

void StderrSink::write(long number, long severity, std::string_view text) {
  const std::string line = format_log_line(number, severity, text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

FileSink::FileSink(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {
  if (file_ == nullptr) error_ = std::strerror(errno);
}

FileSink::~FileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

void FileSink::write(long number, long severity, std::string_view text) {
  if (file_ == nullptr) return;
  const std::string line = log_line_stamp() + format_log_line(number, severity, text) + "\n";
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

void CaptureSink::write(long number, long severity, std::string_view text) {
  std::lock_guard lock(mutex_);
  entries_.push_back({number, severity, std::string(text)});
}

std::vector<LogEntry> CaptureSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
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
  capture_.write(number, severity, text);
  if (next_ != nullptr) next_->write(number, severity, text);
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace qvhost
