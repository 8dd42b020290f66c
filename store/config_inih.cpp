// SPDX-License-Identifier: Apache-2.0
// The configuration store on POSIX systems: INI files read with libinih, set
// to the dialect of store/ini_dialect.h so a file reads as the Windows profile
// functions read it. Section and key names compare ignoring ASCII case; when
// a key repeats, its first value counts.
//
// libinih is told what it can be told (no continuation lines, no inline
// comments, ";" and "#" comments, no lines without a value, any line
// length). What it cannot be told (only "=" separates, a repeated section is
// skipped, quotes around a value go) the dialect reader settles first: inih
// is handed one canonical line per line of the file, so its line numbers in
// errors are the file's.
#include "store/ini_dialect.h"
#include "store/store.h"
#include "platform/memory.h"
#include "platform/wiped.h"

#include <ini.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvhost {

struct ConfigStore::File {
  std::map<std::string, std::string> values;
  ~File() {
    // Secrets may sit here; leave nothing behind.
    for (auto& [k, v] : values) plat_wipe(v);
  }
};

void ConfigStore::FileDeleter::operator()(File* file) const { delete file; }

namespace {

using Config = ConfigStore::File;

// In a canonical line a key's ":" travels as this byte, and a value sits
// between two of the other, so inih neither splits at ":" nor trims what the
// quotes kept.
constexpr char colon_mark = '\x01';
constexpr char value_mark = '\x02';

int collect(void* user, const char* section, const char* name, const char* value) {
  auto* config = static_cast<Config*>(user);
  std::string key = name;
  for (auto& c : key)
    if (c == colon_mark) c = ':';
  std::string_view text = value;
  if (text.size() >= 2 && text.front() == value_mark && text.back() == value_mark)
    text = text.substr(1, text.size() - 2);
  config->values.emplace(ini::key_of(section, key), std::string(text));
  return 1;
}

// Hands inih the canonical lines one at a time, in pieces of at most num - 1
// bytes (inih joins the pieces of a long line).
struct Feed {
  std::vector<std::string> lines;
  std::size_t line = 0, at = 0;
};

char* next_piece(char* buffer, int num, void* stream) {
  auto* feed = static_cast<Feed*>(stream);
  if (feed->line >= feed->lines.size() || num < 2) return nullptr;
  const std::string& text = feed->lines[feed->line];
  const std::size_t n = std::min(text.size() - feed->at, static_cast<std::size_t>(num - 1));
  std::memcpy(buffer, text.data() + feed->at, n);
  buffer[n] = '\0';
  feed->at += n;
  if (feed->at == text.size()) {
    ++feed->line;
    feed->at = 0;
  }
  return buffer;
}

std::mutex& inih_settings() {
  static std::mutex m;
  return m;
}

// 0 parsed; 2 not readable (*error set); 3 not well formed (*line set).
// *names (when asked for) gets the names the file gives.
int parse(const std::string& path, Config* config, int* line, std::string* error,
          std::vector<ini::Name>* names) {
  std::vector<ini::Line> lines;
  std::string why;
  if (!ini::read_file_lines(path, &lines, &why)) {
    if (error != nullptr) *error = why;
    return 2;
  }
  if (names != nullptr) *names = ini::names_of(lines);
  Feed feed;
  for (auto& l : lines) {
    std::string out;
    switch (l.kind) {
      case ini::Kind::nothing: break;
      case ini::Kind::section: out = "[" + l.name + "]"; break;
      case ini::Kind::entry:
        for (auto& c : l.name)
          if (c == ':') c = colon_mark;
        out = l.name + "=" + value_mark + l.value + value_mark;
        break;
      case ini::Kind::bad: out = std::string(1, colon_mark); break;  // no "=": inih's error too
    }
    plat_wipe(l.value);
    feed.lines.push_back(out + "\n");
  }
  int rc = 0;
  {
    std::lock_guard guard(inih_settings());
    ini_allow_multiline = false;
    ini_allow_inline_comments = false;
    ini_allow_no_value = false;
    ini_stop_on_first_error = true;
    ini_use_stack = false;
    ini_allow_realloc = true;
    ini_max_line = 64 * 1024;
    rc = ini_parse_stream(next_piece, &feed, collect, config);
  }
  for (auto& l : feed.lines) plat_wipe(l);
  if (rc == 0) return 0;
  if (line != nullptr) *line = rc;
  if (error != nullptr && rc < 0) *error = "out of memory";
  return rc < 0 ? 2 : 3;
}

}  // namespace

int ConfigStore::load(const char* path, FilePtr* file, std::vector<ini::Name>* names) {
  FilePtr config(new File);
  if (const int rc = parse(path, config.get(), nullptr, nullptr, names); rc != 0) return rc;
  *file = std::move(config);
  return 0;
}

int ConfigStore::lookup(File& file, const char* section, const char* key, const char** value) {
  auto it = file.values.find(ini::key_of(section, key));
  if (it == file.values.end()) return 1;
  *value = it->second.c_str();
  return 0;
}

int ConfigStore::inspect(const std::string& path, std::string* why, int* line) {
  Config config;
  return parse(path, &config, line, why, nullptr);
}

}  // namespace qvhost
