// SPDX-License-Identifier: Apache-2.0
// The header candidates of a file as the line reader sees them (fgets into a
// 1024-byte buffer, a piece's text ending at its first NUL), beside the same
// list from the block scan, for comparing the two.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "userfile/internal.h"

namespace uftest {

struct HeaderSeen {
  std::int64_t offset;
  UfHeader kind;
  std::string name;
  bool operator==(const HeaderSeen&) const = default;
};

inline std::vector<HeaderSeen> headers_by_lines(const char* path) {
  std::vector<HeaderSeen> out;
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) return out;
  char line[kLineBuffer];
  long offset = 0;
  while (std::fgets(line, sizeof line, in) != nullptr) {
    const char* name = nullptr;
    std::size_t length = 0;
    const UfHeader kind = uf_line_header(line, &name, &length);
    if (kind != UfHeader::none) {
      out.push_back({offset, kind, kind == UfHeader::named ? std::string(name, length) : ""});
    }
    offset = std::ftell(in);
  }
  std::fclose(in);
  return out;
}

// read_size as UfHeaderScan takes it: small ones put block ends everywhere.
inline std::vector<HeaderSeen> headers_by_scan(const char* path,
                                               std::size_t read_size = UfHeaderScan::kBlock) {
  std::vector<HeaderSeen> out;
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) return out;
  {
    UfHeaderScan scan(in, read_size);
    const char* piece = nullptr;
    std::size_t length = 0;
    std::int64_t offset = 0;
    while (scan.next(&piece, &length, &offset)) {
      std::size_t name_offset = 0;
      std::size_t name_length = 0;
      const UfHeader kind = uf_piece_header(piece, length, &name_offset, &name_length);
      if (kind != UfHeader::none) {
        out.push_back({offset, kind,
                       kind == UfHeader::named ? std::string(piece + name_offset, name_length) : ""});
      }
    }
  }
  std::fclose(in);
  return out;
}

}  // namespace uftest
