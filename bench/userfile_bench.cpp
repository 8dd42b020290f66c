// SPDX-License-Identifier: Apache-2.0
// The user file at scale: a file of 100,000 users, generated once per run in a
// private temporary folder in the format the writer produces, read, rewritten
// and listed through the library; and a file of 1,000,000 users searched by a
// whole vrbusers process.
//
// The peers are the cheapest things that can be done with the same file:
// reading it line by line with fgets and nothing else ("plain_read") for the
// reads and the list; copying it with dd bs=1M conv=fsync ("dd_fsync") for the
// rewrite, which has to put at least that much on the disk; and
// grep -c '^\[' ("grep") for the whole-process lookup. The rewrite and the
// list also report their peak memory as a multiple of the file's size
// ("peak_x_file", measured in a child process from its resident set).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "qvesm/vrbsec.h"

namespace {

constexpr int kUsers = 100000;
constexpr int kManyUsers = 1000000;

#ifndef VRBUSERS_PATH
#error "VRBUSERS_PATH names the vrbusers program"
#endif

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
  explicit UserFile(int users) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vrbsec-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = pattern;
    path_ = dir_ + "/vrbusers.dat";
    users_ = users;
    std::FILE* out = std::fopen(path_.c_str(), "w");
    if (out == nullptr) {
      std::perror(path_.c_str());
      std::exit(1);
    }
    static constexpr const char* kDomains[] = {"SYS", "DEV", "PROD", "TEST"};
    static constexpr const char* kWords[] = {"read-only", "update", "administer", "all"};
    std::fputs("# generated user file\n", out);
    for (int i = 0; i < users; ++i) {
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
  const std::string& dir() const { return dir_; }
  std::int64_t size() const { return size_; }
  std::string last_user() const { return user_name(users_ - 1); }

 private:
  int users_ = 0;
  std::string dir_;
  std::string path_;
  std::int64_t size_ = 0;
};

const UserFile& user_file() {
  static const UserFile file(kUsers);
  return file;
}

const UserFile& big_user_file() {
  static const UserFile file(kManyUsers);
  return file;
}

// Runs a program with its output to a file (and its input from one, when
// given) and waits; its exit status. Not to /dev/null: grep then stops at the
// first match, as -q does.
int run_quietly(const std::vector<std::string>& args, const std::string& in = {}) {
  const std::string out = user_file().dir() + "/out.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// The most memory one call of op adds to a process, as a multiple of the
// file's size. A child process gives the heap it inherited back to the
// system and has every large block mapped afresh (so no page the parent
// already touched is reused unseen), resets its high-water mark, runs op once
// and reports how far its resident set rose.
template <typename Op>
double peak_times_file(Op op) {
  int channel[2];
  if (pipe(channel) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = status_kib("VmRSS:");
    op();
    const long rise = status_kib("VmHWM:") - before;
    ssize_t ignored = write(channel[1], &rise, sizeof rise);
    (void)ignored;
    _exit(0);
  }
  close(channel[1]);
  long rise = -1;
  if (read(channel[0], &rise, sizeof rise) != static_cast<ssize_t>(sizeof rise)) rise = -1;
  close(channel[0]);
  waitpid(child, nullptr, 0);
  return rise < 0 ? -1 : static_cast<double>(rise) * 1024.0 / static_cast<double>(user_file().size());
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

// Reads the user's section from the file once per iteration; false, with the
// case marked failed, when a read fails.
bool read_user_each_iteration(benchmark::State& state, const char* path, const std::string& user) {
  UserRecord record;
  for (auto _ : state) {
    UserRecord* target = &record;
    if (zQt_ReadUserInfo(user.c_str(), path, &target) != ZQ_OK) {
      state.SkipWithError("zQt_ReadUserInfo failed");
      return false;
    }
    benchmark::DoNotOptimize(record.authorities[0].level);
  }
  return true;
}

// The last user's section: the reader passes over every header before it.
void read_last_ours(benchmark::State& state) {
  if (read_user_each_iteration(state, user_file().path(), user_name(kUsers - 1))) processed(state);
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
  state.counters["peak_x_file"] = peak_times_file([&] { zQt_WriteUserInfo(&record, path); });
}

// The floor of a rewrite: the same bytes copied to a new file beside it and
// forced to disk, as dd does it.
void dd_fsync_of(benchmark::State& state, const UserFile& file) {
  const std::string in = std::string("if=") + file.path();
  const std::string out = "of=" + file.dir() + "/copy.dat";
  for (auto _ : state) {
    if (run_quietly({"dd", in, out, "bs=1M", "conv=fsync", "status=none"}) != 0) {
      state.SkipWithError("dd failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * file.size());
}
void dd_fsync(benchmark::State& state) { dd_fsync_of(state, user_file()); }
void dd_fsync_1m(benchmark::State& state) { dd_fsync_of(state, big_user_file()); }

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
  state.counters["peak_x_file"] = peak_times_file([&] {
    char** list = nullptr;
    zQt_ListUsers(path, &list);
    std::free(list);
  });
}

// The last of 1,000,000 users, looked up by a whole vrbusers process.
void lookup_process_ours(benchmark::State& state) {
  const UserFile& file = big_user_file();
  const std::vector<std::string> args{VRBUSERS_PATH, "--file", file.path(), "show", file.last_user()};
  for (auto _ : state) {
    if (run_quietly(args) != 0) {
      state.SkipWithError("vrbusers show failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * file.size());
}

void lookup_process_grep(benchmark::State& state) {
  const UserFile& file = big_user_file();
  const std::vector<std::string> args{"grep", "-c", "^\\[", file.path()};
  for (auto _ : state) {
    if (run_quietly(args) != 0) {
      state.SkipWithError("grep failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * file.size());
}

// A whole vrbusers process on the 1,000,000-user file; the password, where
// one is asked for, from a file on standard input.
void vrbusers_1m(benchmark::State& state, const std::vector<std::string>& command) {
  const UserFile& file = big_user_file();
  std::vector<std::string> args{VRBUSERS_PATH, "--file", file.path(), "--password-stdin"};
  args.insert(args.end(), command.begin(), command.end());
  const std::string password = file.dir() + "/password.txt";
  { std::ofstream(password) << "a new password\n"; }
  for (auto _ : state) {
    if (run_quietly(args, password) != 0) {
      state.SkipWithError(("vrbusers " + command[0] + " failed").c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * file.size());
}

// passwd keeps the section's length (every hash string has 33 characters), so
// the section is written in place: near the start, in the middle, at the end.
void passwd_start_ours(benchmark::State& state) { vrbusers_1m(state, {"passwd", "user000010"}); }
void passwd_middle_ours(benchmark::State& state) {
  vrbusers_1m(state, {"passwd", user_name(kManyUsers / 2)});
}
void passwd_end_ours(benchmark::State& state) {
  vrbusers_1m(state, {"passwd", user_name(kManyUsers - 1)});
}

// A change of length near the start, so that nearly the whole file moves: an
// authority entry added, then removed again, in turn.
void resize_start_ours(benchmark::State& state) {
  const UserFile& file = big_user_file();
  const std::vector<std::string> base{VRBUSERS_PATH, "--file", file.path(), "auth", "user000010",
                                      "EXTRA"};
  // Kept across repetitions, so that every call changes the length.
  static bool add = true;
  for (auto _ : state) {
    std::vector<std::string> args = base;
    args.emplace_back(add ? "update" : "remove");
    if (run_quietly(args) != 0) {
      state.SkipWithError("vrbusers auth failed");
      return;
    }
    add = !add;
  }
  state.SetBytesProcessed(state.iterations() * file.size());
}

// Where a user's section begins in the 1,000,000-user file: the bytes a
// search for it has to pass over.
std::int64_t section_offset_1m(const std::string& user) {
  const int fd = open(big_user_file().path(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const std::string header = "\n[" + user + "]\n";
  std::vector<char> block(1 << 20);
  std::string carry;
  std::int64_t base = 0;  // file offset of carry's first byte
  for (;;) {
    const ssize_t n = read(fd, block.data(), block.size());
    if (n <= 0) break;
    carry.append(block.data(), static_cast<std::size_t>(n));
    const std::size_t hit = carry.find(header);
    if (hit != std::string::npos) {
      close(fd);
      return base + static_cast<std::int64_t>(hit) + 1;
    }
    const std::size_t keep = header.size();
    base += static_cast<std::int64_t>(carry.size() - keep);
    carry.erase(0, carry.size() - keep);
  }
  close(fd);
  return -1;
}

// The floor of finding a section, whole process: dd reading the bytes before
// it with plain read() calls and doing nothing with them.
void read_before_1m(benchmark::State& state, const std::string& user) {
  const UserFile& file = big_user_file();
  const std::int64_t before = section_offset_1m(user);
  if (before < 0) {
    state.SkipWithError(("no section of " + user).c_str());
    return;
  }
  const std::vector<std::string> args{"dd", std::string("if=") + file.path(), "of=/dev/null",
                                      "bs=128K", "iflag=count_bytes",
                                      "count=" + std::to_string(before), "status=none"};
  for (auto _ : state) {
    if (run_quietly(args) != 0) {
      state.SkipWithError("dd failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * before);
}

// The same floors in this process, beside the library's own search in this
// process (no program start on either side): read() of the bytes before the
// section in blocks of 128 KiB, and mapping them and touching every page.
void find_ours_1m(benchmark::State& state, const std::string& user) {
  if (read_user_each_iteration(state, big_user_file().path(), user))
    state.SetBytesProcessed(state.iterations() * section_offset_1m(user));
}

void find_read_1m(benchmark::State& state, const std::string& user) {
  const std::int64_t before = section_offset_1m(user);
  std::vector<char> block(128 * 1024);
  for (auto _ : state) {
    const int fd = open(big_user_file().path(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    std::int64_t left = before;
    while (left > 0) {
      const std::size_t want =
          left < static_cast<std::int64_t>(block.size()) ? static_cast<std::size_t>(left) : block.size();
      const ssize_t n = read(fd, block.data(), want);
      if (n <= 0) break;
      left -= n;
    }
    close(fd);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(state.iterations() * before);
}

// The bytes before the user's section mapped and every page touched; with
// populate, the mapping asks the kernel to fill the page table at once
// rather than a fault at a time.
void find_mmap_1m(benchmark::State& state, const std::string& user, bool populate) {
  const std::int64_t before = section_offset_1m(user);
  const long page = sysconf(_SC_PAGESIZE);
  for (auto _ : state) {
    const int fd = open(big_user_file().path(), O_RDONLY | O_CLOEXEC);
    void* map = fd < 0 ? MAP_FAILED
                       : mmap(nullptr, static_cast<std::size_t>(before), PROT_READ,
                              MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
    if (map == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      if (fd >= 0) close(fd);
      return;
    }
    const auto* bytes = static_cast<const volatile char*>(map);
    char sum = 0;
    for (std::int64_t at = 0; at < before; at += page) sum = static_cast<char>(sum + bytes[at]);
    benchmark::DoNotOptimize(sum);
    munmap(map, static_cast<std::size_t>(before));
    close(fd);
  }
  state.SetBytesProcessed(state.iterations() * before);
}

// The floor of a crash-safe change of length in place, in this process: the
// tail after the changed section written twice with plain sequential writes
// from memory (no reads), once to a new file (the journal's copy) and once, moved by 20
// bytes, into a copy of the user file, each forced to disk, and the new file
// removed. A copy of the user file stands in for it, so it stays as it is.
void resize_two_writes_1m(benchmark::State& state) {
  const UserFile& file = big_user_file();
  const std::int64_t from = section_offset_1m("user000010");
  const std::string copy = file.dir() + "/moved.dat";
  const std::string journal = file.dir() + "/moved.dat-journal";
  std::vector<char> all;
  {
    std::ifstream in(file.path(), std::ios::binary);
    all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::ofstream(copy, std::ios::binary).write(all.data(), static_cast<std::streamsize>(all.size()));
  }
  if (from < 0) {
    state.SkipWithError("no section of user000010");
    return;
  }
  const std::string_view tail(all.data() + from, all.size() - static_cast<std::size_t>(from));
  // In pieces of 1 MiB, as dd writes: one write of the whole tail makes the
  // system hold back the writer while the pages it dirtied go out.
  auto write_all = [](int fd, const char* data, std::size_t size, off_t at) {
    while (size > 0) {
      const ssize_t n = pwrite(fd, data, size < (1u << 20) ? size : (1u << 20), at);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
      at += n;
    }
    return true;
  };
  const int dir = open(file.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int moved = open(copy.c_str(), O_RDWR | O_CLOEXEC);
  for (auto _ : state) {
    const int fd = open(journal.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool done = fd >= 0 && write_all(fd, tail.data(), tail.size(), 0) && fsync(fd) == 0 &&
                      fsync(dir) == 0 && write_all(moved, tail.data(), tail.size(), from + 20) &&
                      fsync(moved) == 0;
    if (fd >= 0) close(fd);
    unlink(journal.c_str());
    if (!done) {
      state.SkipWithError("a write or sync failed");
      break;
    }
  }
  close(moved);
  close(dir);
  std::remove(copy.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(tail.size()));
}

// The peers of the lookup and the list: grep -F for the last user's header,
// grep -c '^\[' counting the headers, whole processes on the same file.
void grep_1m(benchmark::State& state, const std::vector<std::string>& args) {
  const UserFile& file = big_user_file();
  std::vector<std::string> all = args;
  all.emplace_back(file.path());
  for (auto _ : state) {
    if (run_quietly(all) != 0) {
      state.SkipWithError("grep failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * file.size());
}
void lookup_process_grep_f(benchmark::State& state) {
  std::string header(1, '[');
  header.append(big_user_file().last_user()).push_back(']');
  grep_1m(state, {"grep", "-F", header});
}
void list_process_ours(benchmark::State& state) { vrbusers_1m(state, {"list"}); }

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
  add("userfile_rewrite_middle/dd_fsync", dd_fsync);
  add("userfile_list_all/ours", list_all_ours);
  add("userfile_list_all/plain_read", plain_read);
  add("userfile_lookup_1m_process/ours", lookup_process_ours);
  add("userfile_lookup_1m_process/grep", lookup_process_grep);
  add("userfile_lookup_1m_process/grep_F", lookup_process_grep_f);
  add("userfile_list_1m_process/ours", list_process_ours);
  add("userfile_list_1m_process/grep", lookup_process_grep);
  const std::string middle = user_name(kManyUsers / 2);
  const std::string last = user_name(kManyUsers - 1);
  add("userfile_lookup_1m_process/read_before", [=](benchmark::State& s) { read_before_1m(s, last); });
  add("userfile_find_1m_middle/ours", [=](benchmark::State& s) { find_ours_1m(s, middle); });
  add("userfile_find_1m_middle/read", [=](benchmark::State& s) { find_read_1m(s, middle); });
  add("userfile_find_1m_middle/mmap_touch", [=](benchmark::State& s) { find_mmap_1m(s, middle, false); });
  add("userfile_find_1m_middle/mmap_populate", [=](benchmark::State& s) { find_mmap_1m(s, middle, true); });
  add("userfile_find_1m_end/ours", [=](benchmark::State& s) { find_ours_1m(s, last); });
  add("userfile_find_1m_end/read", [=](benchmark::State& s) { find_read_1m(s, last); });
  add("userfile_find_1m_end/mmap_touch", [=](benchmark::State& s) { find_mmap_1m(s, last, false); });
  add("userfile_find_1m_end/mmap_populate", [=](benchmark::State& s) { find_mmap_1m(s, last, true); });
  add("userfile_passwd_1m_start/ours", passwd_start_ours);
  add("userfile_passwd_1m_start/dd_fsync", dd_fsync_1m);
  add("userfile_passwd_1m_middle/ours", passwd_middle_ours);
  add("userfile_passwd_1m_middle/dd_fsync", dd_fsync_1m);
  add("userfile_passwd_1m_middle/read_before", [=](benchmark::State& s) { read_before_1m(s, middle); });
  add("userfile_passwd_1m_end/ours", passwd_end_ours);
  add("userfile_passwd_1m_end/dd_fsync", dd_fsync_1m);
  add("userfile_passwd_1m_end/read_before", [=](benchmark::State& s) { read_before_1m(s, last); });
  add("userfile_resize_1m_start/ours", resize_start_ours);
  add("userfile_resize_1m_start/dd_fsync", dd_fsync_1m);
  add("userfile_resize_1m_start/two_writes", resize_two_writes_1m);
  return true;
}();

}  // namespace
