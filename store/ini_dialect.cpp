// SPDX-License-Identifier: Apache-2.0
#include "store/ini_dialect.h"
#include "platform/path.h"
#include "platform/wiped.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

namespace qvhost::ini {

namespace {

// Turns the bytes of a configuration file into one Line per line of the file, with repeats, quotes
// and blanks already settled. read_file_lines drives it: read_file loads the text, read_lines
// classifies it, and the raw text is wiped before returning. Callers then pass the lines to
// first_bad_line for the check and to names_of for the names. The values stay in the lines, so
// wiping those is left to the caller.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string fold(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A line of the file cannot contain the newline used as separator, so "a" + "bc" and "ab" + "c"
// give different keys.
std::string key_of(std::string_view section, std::string_view key) {
  return fold(section) + '\n' + fold(key);
}

std::vector<Line> read_lines(std::string_view text) {
  // Left in place, a UTF-8 byte order mark would hide a "[" on the first line, which would then be
  // judged as a key.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<Line> lines;
  std::set<std::string> sections_seen, keys_seen;
  bool skipping = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::string_view line = trim(raw);
    Line out;
    if (line.empty() || line.front() == ';' || line.front() == '#') {
      // nothing
    } else if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        out.kind = Kind::bad;
      } else {
        out.kind = Kind::section;
        out.name = std::string(trim(line.substr(1, close - 1)));
        // insert reports false for a name already seen, so a repeated section's entries are
        // dropped until a new section name appears.
        skipping = !sections_seen.insert(fold(out.name)).second;
        keys_seen.clear();
        if (skipping) out.kind = Kind::nothing;
      }
    } else {
      const std::size_t equals = line.find('=');
      const std::string_view key = equals == std::string_view::npos ? std::string_view()
                                                                    : trim(line.substr(0, equals));
      // Tested before skipping, so a line without "=" or with nothing before it is bad even inside
      // a repeated section.
      if (key.empty()) {
        out.kind = Kind::bad;
      } else if (!skipping && keys_seen.insert(fold(key)).second) {
        std::string_view value = trim(line.substr(equals + 1));
        // The size test keeps a lone quote from counting as both ends. Blanks were trimmed outside
        // the quotes only, so " x " in quotes keeps its own.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
          value = value.substr(1, value.size() - 2);
        }
        out.kind = Kind::entry;
        out.name = std::string(key);
        out.value = std::string(value);
      }
    }
    // Dropped lines are pushed too, because first_bad_line takes index + 1 as the line number.
    lines.push_back(std::move(out));
  }
  return lines;
}

int first_bad_line(const std::vector<Line>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].kind == Kind::bad) return static_cast<int>(i + 1);
  return 0;
}

std::vector<Name> names_of(const std::vector<Line>& lines) {
  std::vector<Name> names;
  std::string section;
  for (const auto& l : lines) {
    if (l.kind == Kind::section) {
      section = l.name;
      // An empty key marks the section header itself; judge_names relies on this.
      names.push_back({section, std::string(), true});
    } else if (l.kind == Kind::entry) {
      names.push_back({section, l.name, l.value.empty()});
    }
  }
  return names;
}

bool read_file(const std::string& path, std::string* text, std::string* error) {
  // A configuration is a file like the others: opened by the path rule, so
  // that no link another user planted is followed and a FIFO is refused at
  // once rather than waited on.
  PlatFileHandle file = -1;
  PlatPathSeen seen;
  const PlatPath opened = plat_path_open(path.c_str(), PLAT_PATH_READ, 0, &file, &seen);
  if (opened != PlatPath::ok) {
    char line[512];
    plat_path_describe(opened, seen, line, sizeof line);
    *error = line;
    return false;
  }
  std::FILE* f = plat_path_stream(file, PLAT_PATH_READ);
  if (f == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  text->clear();
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
  const bool failed = std::ferror(f) != 0;
  // Saved now, since fclose may change errno.
  const int cause = errno;
  std::fclose(f);
  plat_secure_zero(buffer, sizeof buffer);
  if (failed) {
    *error = std::strerror(cause);
    return false;
  }
  return true;
}

bool read_file_lines(const std::string& path, std::vector<Line>* lines, std::string* error) {
  std::string text;
  const bool read = read_file(path, &text, error);
  if (read) *lines = read_lines(text);
  plat_wipe(text);
  return read;
}

}  // namespace qvhost::ini
