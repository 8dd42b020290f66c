// SPDX-License-Identifier: Apache-2.0
// The one INI dialect the reference host reads, on every target. Linux reads
// files with libinih and Windows with the profile functions; both are held to
// the lines below, so one file gives the same settings on both:
//
//  - a UTF-8 byte order mark at the start is skipped; spaces and tabs around
//    a line, a name and a value are dropped; a line ends at "\n" or "\r\n";
//  - a line that begins with ";" or "#" is a comment; an empty line is nothing;
//  - "[name]" opens a section (text after "]" is ignored); a section whose
//    name came before (ignoring case) is skipped whole, as Windows reads only
//    the first section of a name;
//  - "key = value" is an entry: the key ends at the first "=", and only "="
//    separates (a ":" is part of the key); a key given twice in a section
//    counts the first time; a value wrapped whole in "..." or '...' loses that
//    pair of quotes; ";" and "#" inside a value are part of it;
//  - there are no continuation lines: an indented line is a line like any other;
//  - any other line (no "=", an empty key, a "[" without "]") makes the file
//    not well formed, and the host names that line.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qvhost::ini {

enum class Kind { nothing, section, entry, bad };

struct Line {
  Kind kind = Kind::nothing;
  std::string name;   // the section's name, or the entry's key
  std::string value;  // the entry's value
};

// The file's lines as the dialect reads them, one per line of text (so the
// numbers match): entries that do not count (a skipped section, a repeated
// key) come out as nothing.
std::vector<Line> read_lines(std::string_view text);

// The number (from 1) of the first line that is not well formed; 0 if none.
int first_bad_line(const std::vector<Line>& lines);

// A name that counts in a file, as written there: a section (key empty), or a
// key of the section before it (section empty before the first one), with
// whether its value is empty. No values: what the store tells about names
// never holds a secret.
struct Name {
  std::string section;
  std::string key;
  bool empty_value = true;
};

// The sections and keys of the lines, in the file's order.
std::vector<Name> names_of(const std::vector<Line>& lines);

// Names compare ignoring ASCII case: this is the form they are compared in.
std::string fold(std::string_view text);

// What identifies a key of a file: its section and name, folded.
std::string key_of(std::string_view section, std::string_view key);

// Reads a whole file; false and *error (the cause, as the system gives it)
// when it cannot be read, or when it is not a regular file.
bool read_file(const std::string& path, std::string* text, std::string* error);

// read_file, then read_lines; the file's text is wiped once split (values
// may be secrets), and on failure *lines is left empty.
bool read_file_lines(const std::string& path, std::vector<Line>* lines, std::string* error);

}  // namespace qvhost::ini
