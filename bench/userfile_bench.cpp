// The user file at scale: a file of 100,000 users, generated once per run in a
// private temporary folder in the format the writer produces, read, rewritten
// and listed through the library.
//
// The peer of every case is the cheapest thing that can be done with this
// format: reading the same file line by line with fgets and nothing else
// ("plain_read"). Every operation of the library has to pass over the file's
// lines at least once, so the ratio says what the parsing, the locking and (for
// the rewrite) the assembly and the write to disk add to that floor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "qvesm/vrbsec.h"

namespace {

constexpr int kUsers = 100000;

std::string user_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "user%06d", i);
  return name;
}

// A well-formed hash string (8 salt characters, ":", 22 digest characters and
// "=="), made from a counter so every run builds the same file.
std::string hash_text(std::uint32_t seed) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint32_t x = seed * 2654435761u + 1;
  std::string out;
  for (int i = 0; i < 30; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (i == 8) out += ':';
    out += kAlphabet[x % 64];
  }
  return out + "==";
}

// The file and its folder, made on first use and removed when the program ends.
class UserFile {
 public:
  UserFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vrbsec-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = pattern;
    path_ = dir_ + "/vrbusers.dat";
    std::FILE* out = std::fopen(path_.c_str(), "w");
    if (out == nullptr) {
      std::perror(path_.c_str());
      std::exit(1);
    }
    static constexpr const char* kDomains[] = {"SYS", "DEV", "PROD", "TEST"};
    static constexpr const char* kWords[] = {"read-only", "update", "administer", "all"};
    std::fputs("# generated user file\n", out);
    for (int i = 0; i < kUsers; ++i) {
      std::fprintf(out, "[%s]\npassword=%s\n", user_name(i).c_str(),
                   hash_text(static_cast<std::uint32_t>(i)).c_str());
      for (int a = 0; a <= i % 3; ++a) {
        std::fprintf(out, "auth:%s=%s\n", kDomains[(i + a) % 4], kWords[(i / 3 + a) % 4]);
      }
      std::fputs("\n", out);
    }
    if (std::fclose(out) != 0) {
      std::perror(path_.c_str());
      std::exit(1);
    }
    size_ = static_cast<std::int64_t>(std::filesystem::file_size(path_));
  }
  ~UserFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const char* path() const { return path_.c_str(); }
  std::int64_t size() const { return size_; }

 private:
  std::string dir_;
  std::string path_;
  std::int64_t size_ = 0;
};

const UserFile& user_file() {
  static const UserFile file;
  return file;
}

void processed(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * user_file().size());
}

// The floor: open, read every line with fgets into a buffer of the size the
// library reads with, close.
void plain_read(benchmark::State& state) {
  const char* path = user_file().path();
  for (auto _ : state) {
    std::FILE* in = std::fopen(path, "r");
    if (in == nullptr) {
      state.SkipWithError("open failed");
      return;
    }
    char line[1024];
    long lines = 0;
    while (std::fgets(line, sizeof line, in) != nullptr) ++lines;
    std::fclose(in);
    benchmark::DoNotOptimize(lines);
  }
  processed(state);
}

// The last user's section: the reader passes over every header before it.
void read_last_ours(benchmark::State& state) {
  const char* path = user_file().path();
  const std::string last = user_name(kUsers - 1);
  UserRecord record;
  for (auto _ : state) {
    UserRecord* target = &record;
    if (zQt_ReadUserInfo(last.c_str(), path, &target) != ZQ_OK) {
      state.SkipWithError("zQt_ReadUserInfo failed");
      return;
    }
    benchmark::DoNotOptimize(record.authorities[0].level);
  }
  processed(state);
}

// The lookup a sign-on makes: password field and one domain's level.
void cred_last_ours(benchmark::State& state) {
  const char* path = user_file().path();
  const std::string last = user_name(kUsers - 1);
  for (auto _ : state) {
    char password[ZQ_PASSWORD_SIZE];
    std::int32_t level = -1;
    if (zQt_GetUserCred(last.c_str(), "SYS", path, password, &level) != ZQ_OK) {
      state.SkipWithError("zQt_GetUserCred failed");
      return;
    }
    benchmark::DoNotOptimize(level);
  }
  processed(state);
}

// Rewrites the user in the middle with the section it already has, so the
// file is the same after every iteration. Each rewrite assembles the whole
// file in memory, writes it and forces it to disk before the lock goes.
void rewrite_middle_ours(benchmark::State& state) {
  const char* path = user_file().path();
  const std::string middle = user_name(kUsers / 2);
  UserRecord record;
  UserRecord* target = &record;
  if (zQt_ReadUserInfo(middle.c_str(), path, &target) != ZQ_OK) {
    state.SkipWithError("zQt_ReadUserInfo failed");
    return;
  }
  for (auto _ : state) {
    if (zQt_WriteUserInfo(&record, path) != ZQ_OK) {
      state.SkipWithError("zQt_WriteUserInfo failed");
      return;
    }
  }
  processed(state);
}

void list_all_ours(benchmark::State& state) {
  const char* path = user_file().path();
  for (auto _ : state) {
    char** list = nullptr;
    if (zQt_ListUsers(path, &list) != ZQ_OK || list == nullptr || list[kUsers - 1] == nullptr) {
      state.SkipWithError("zQt_ListUsers failed");
      return;
    }
    std::free(list);
  }
  processed(state);
}

template <typename Fn>
void add(const std::string& name, Fn fn) {
  benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond);
}

[[maybe_unused]] const bool registered = [] {
  add("userfile_read_last/ours", read_last_ours);
  add("userfile_read_last/plain_read", plain_read);
  add("userfile_cred_last/ours", cred_last_ours);
  add("userfile_cred_last/plain_read", plain_read);
  add("userfile_rewrite_middle/ours", rewrite_middle_ours);
  add("userfile_rewrite_middle/plain_read", plain_read);
  add("userfile_list_all/ours", list_all_ours);
  add("userfile_list_all/plain_read", plain_read);
  return true;
}();

}  // namespace
