// SPDX-License-Identifier: Apache-2.0
// The parts of logging that ask the system: the time and process id of a
// file log line. Windows has no syslog; its event log is left to hosts that
// register an event source.
#include "host/log_sink.h"

#include <qvesm/host_abi.h>

#include <windows.h>

#include <cstdio>

namespace qvhost {

std::string log_line_stamp() {
  SYSTEMTIME utc{};
  GetSystemTime(&utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ %lu ", utc.wYear, utc.wMonth,
                utc.wDay, utc.wHour, utc.wMinute, utc.wSecond,
                static_cast<unsigned long>(GetCurrentProcessId()));
  return text;
}

std::unique_ptr<LogSink> make_syslog_sink() { return nullptr; }

}  // namespace qvhost
