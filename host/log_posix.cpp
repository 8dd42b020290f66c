// SPDX-License-Identifier: Apache-2.0
// The parts of logging that ask the system: the time and process id of a
// file log line, and syslog.
#include "host/log_sink.h"

#include <qvesm/host_abi.h>

#include <ctime>

#include <syslog.h>
#include <unistd.h>

namespace qvhost {

std::string log_line_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ ", &utc);
  return std::string(text, n) + std::to_string(static_cast<long>(getpid())) + " ";
}

namespace {

class SyslogSink final : public LogSink {
 public:
  SyslogSink() { openlog("qvhost", LOG_PID, LOG_AUTH); }
  ~SyslogSink() override { closelog(); }
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;
  void write(long number, long severity, std::string_view text) override {
    const std::string line = format_log_line(number, severity, text);
    syslog(severity >= QV_SEV_ERROR ? LOG_ERR : LOG_INFO, "%s", line.c_str());
  }
};

}  // namespace

std::unique_ptr<LogSink> make_syslog_sink() { return std::make_unique<SyslogSink>(); }

}  // namespace qvhost
