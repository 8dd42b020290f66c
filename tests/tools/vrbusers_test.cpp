// SPDX-License-Identifier: Apache-2.0
// vrbusers run as a program on temporary user files: every command, its
// messages and exit codes, and the password prompt on a real terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/filelock.h"
#include "qvesm/vrbsec.h"

#ifndef VRBUSERS_PATH
#error "VRBUSERS_PATH names the program under test"
#endif

namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program with args, input on its standard input, and env as extra
// "NAME=value" settings. It runs in a session of its own, so it has no
// terminal to ask on.
// When file_size_limit is not negative the program runs under that
// RLIMIT_FSIZE, with SIGXFSZ as the system sets it (ending the process).
// When cwd is given it runs there.
Outcome run(const std::vector<std::string>& args, const std::string& input = "",
        const std::vector<std::string>& env = {}, long file_size_limit = -1,
        const std::string& cwd = "") {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    setsid();
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (file_size_limit >= 0) {
      signal(SIGXFSZ, SIG_DFL);
      rlimit limit{};
      limit.rlim_cur = static_cast<rlim_t>(file_size_limit);
      limit.rlim_max = RLIM_INFINITY;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(VRBUSERS_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VRBUSERS_PATH, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    ssize_t ignored = write(in[1], input.data(), input.size());
    (void)ignored;
  }
  close(in[1]);
  Outcome r;
  // Both pipes are small; read them alternately until both end.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(chunk, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

class Vrbusers : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vrbusers-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter_));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "users.dat").string();
    write_file(path_, "");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Outcome vrb(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--file", path_});
    return run(args, input);
  }
  // The stored password field of user, or "" with a failure recorded.
  std::string stored(const std::string& user) {
    char password[ZQ_PASSWORD_SIZE] = "";
    EXPECT_EQ(zQt_GetUserCred(user.c_str(), nullptr, path_.c_str(), password, nullptr), 0);
    return password;
  }
  int level(const std::string& user, const std::string& domain) {
    int32_t value = -100;
    EXPECT_EQ(zQt_GetUserCred(user.c_str(), domain.c_str(), path_.c_str(), nullptr, &value), 0);
    return value;
  }

  static int counter_;
  std::filesystem::path dir_;
  std::string path_;
};
int Vrbusers::counter_ = 0;

TEST_F(Vrbusers, HelpDocumentsEveryExitCode) {
  Outcome r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage: vrbusers"), std::string::npos);
  for (const char* command : {"init", "list", "show USER", "add USER", "passwd USER",
                              "auth USER DOMAIN LEVEL", "delete USER", "check USER"}) {
    EXPECT_NE(r.out.find(std::string("  ") + command), std::string::npos) << command;
  }
  for (int code = 0; code <= 9; ++code) {
    EXPECT_NE(r.out.find("\n  " + std::to_string(code) + "  "), std::string::npos) << code;
  }
  Outcome h = run({"-h"});
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_EQ(h.out, r.out);
}

// Output that was asked for and could not be written is a failure, said on
// standard error, as the coreutils do: a listing lost to a full disk must not
// look like an empty file.
TEST_F(Vrbusers, AFailedWriteToStandardOutputIsAnErrorExit) {
  write_file(path_, "[alice]\npassword=a\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--file", path_, "list"}, {"--help"}, {"--version"}}) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0 || dup2(full, 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
      std::vector<char*> argv{const_cast<char*>(VRBUSERS_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(VRBUSERS_PATH, argv.data());
      _exit(127);
    }
    close(err[1]);
    std::string said;
    char chunk[512];
    for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 8) << args.back();
    EXPECT_NE(said.find("vrbusers: write error on standard output: No space left on device"),
              std::string::npos)
        << said;
  }
}

TEST_F(Vrbusers, VersionIsTheProjectVersion) {
  Outcome r = run({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  // The same form as qvhost's: the program's name and the project's version.
  EXPECT_EQ(r.out, std::string("vrbusers ") + VRBUSERS_VERSION + "\n");
  EXPECT_EQ(r.err, "");
}

// init makes a new empty file only its owner can use, and never replaces a
// file (nor follows a link to make one somewhere else).
TEST_F(Vrbusers, InitMakesAPrivateEmptyFileAndReplacesNothing) {
  std::filesystem::remove(path_);
  Outcome r = vrb({"init"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("made the empty user file " + path_), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(vrb({"list"}).exit_code, 0);

  write_file(path_, "[alice]\npassword=h\n");
  r = vrb({"init"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(path_), "[alice]\npassword=h\n");

  const std::string elsewhere = (dir_ / "elsewhere.dat").string();
  const std::string link = (dir_ / "link.dat").string();
  ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);
  r = run({"--file", link, "init"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_FALSE(std::filesystem::exists(elsewhere));

  // A file that cannot be made says why, with the part of the path and the
  // system's words for it.
  const std::string nowhere = (dir_ / "no-such-dir" / "users.dat").string();
  r = run({"--file", nowhere, "init"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_NE(r.err.find("cannot make the user file " + nowhere + ": no-such-dir: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(error " + std::to_string(ENOENT) + ")"), std::string::npos) << r.err;
}

// Eight programs add the same user at once, again and again: each time
// exactly one adds it and the others say that it exists; one section stays,
// with the winner's password.
TEST_F(Vrbusers, ConcurrentAddsAddExactlyOne) {
  constexpr int kRounds = 10;
  constexpr int kWriters = 8;
  for (int round = 0; round < kRounds; ++round) {
    write_file(path_, "[alice]\npassword=h\n");
    pid_t children[kWriters];
    int pipes[kWriters];
    for (int i = 0; i < kWriters; ++i) {
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      children[i] = fork();
      ASSERT_GE(children[i], 0);
      if (children[i] == 0) {
        close(p[0]);
        Outcome r = vrb({"--password-stdin", "add", "bob"}, "pw" + std::to_string(i) + "\n");
        const std::string report = std::to_string(r.exit_code) + " " + r.out + r.err;
        ssize_t ignored = write(p[1], report.data(), report.size());
        (void)ignored;
        _exit(0);
      }
      close(p[1]);
      pipes[i] = p[0];
    }
    int added = 0;
    int winner = -1;
    for (int i = 0; i < kWriters; ++i) {
      std::string report;
      char chunk[512];
      ssize_t n;
      while ((n = read(pipes[i], chunk, sizeof chunk)) > 0) report.append(chunk, static_cast<std::size_t>(n));
      close(pipes[i]);
      int status = 0;
      waitpid(children[i], &status, 0);
      if (report.rfind("0 ", 0) == 0) {
        ++added;
        winner = i;
        EXPECT_NE(report.find("added user bob"), std::string::npos) << report;
      } else {
        EXPECT_EQ(report.rfind("4 ", 0), 0u) << report;
        EXPECT_NE(report.find("user \"bob\" already has a section"), std::string::npos) << report;
      }
    }
    EXPECT_EQ(added, 1) << "round " << round;
    const std::string text = read_file(path_);
    EXPECT_EQ(text.find("[bob]"), text.rfind("[bob]")) << text;
    if (winner >= 0) {
      const std::string password = "pw" + std::to_string(winner);
      EXPECT_EQ(zQt_CheckPasswordHash(password.c_str(), stored("bob").c_str()), 0);
    }
  }
}

// A file size limit below what a rewrite needs is an ordinary write error:
// the program is not killed part-way, says what failed, and the file keeps
// its old content byte for byte, whether the journal or the file itself hit
// the limit.
TEST_F(Vrbusers, FileSizeLimitIsAnOrdinaryWriteError) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "[u" + std::to_string(i) + "]\npassword=p\n";
  const long size = static_cast<long>(text.size());
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string input;
    long limit;
  } cases[] = {
      {"the file grows past the limit", {"--password-stdin", "add", "newuser"}, "pw\n", size + 5},
      {"the journal passes the limit", {"auth", "u0", "SYS", "all"}, "", size - 100},
  };
  for (const auto& c : cases) {
    write_file(path_, text);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--file", path_});
    Outcome r = run(args, c.input, {}, c.limit);
    EXPECT_EQ(r.exit_code, 7) << c.label << ": " << r.err;
    EXPECT_NE(r.err.find("failed; its old content is in place"), std::string::npos)
        << c.label << ": " << r.err;
    EXPECT_EQ(read_file(path_), text) << c.label;
    EXPECT_FALSE(std::filesystem::exists(path_ + "-journal")) << c.label;
  }
}

// A real full file system: a small tmpfs in a mount namespace of a child
// process. Whether the journal finds no room or the file cannot grow, the
// program says the rewrite failed and the old content is in place, and it is.
TEST_F(Vrbusers, FullFileSystemLeavesTheOldContent) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto failed = [](const std::string& why) {
      std::fprintf(stderr, "full file system: %s\n", why.c_str());
      _exit(1);
    };
    if (unshare(CLONE_NEWNS) != 0) failed("no mount namespace (needs root, as the test command runs)");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failed("mount private");
    const std::string small = (dir_ / "small").string();
    std::filesystem::create_directory(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) failed("mount tmpfs");
    const std::string file = small + "/users.dat";
    // A file just short of a whole number of pages: any growth needs a page.
    std::string text = "# users\n";
    for (int i = 0; i < 150; ++i) text += "[u" + std::to_string(i) + "]\npassword=p\n";
    text += "#" + std::string(8191 - 2 - text.size(), 'x') + "\n";  // 8191 bytes
    write_file(file, text);
    const std::string filler = small + "/filler";
    const struct {
      const char* label;
      std::vector<std::string> args;
      std::string input;
      long room;  // bytes left free after filling
    } cases[] = {
        {"no room for the journal", {"auth", "u0", "SYS", "all"}, "", 0},
        {"room for the journal, not for the new text", {"--password-stdin", "add", "newuser"},
         "pw\n", 4096},
    };
    for (const auto& c : cases) {
      write_file(file, text);
      std::filesystem::remove(filler);
      std::FILE* fill = std::fopen(filler.c_str(), "wb");
      const std::string page(4096, 'f');
      long pages = 0;
      while (std::fwrite(page.data(), 1, page.size(), fill) == page.size() && std::fflush(fill) == 0) ++pages;
      std::fclose(fill);
      std::filesystem::resize_file(filler, static_cast<std::uintmax_t>(pages) * 4096 - static_cast<std::uintmax_t>(c.room));
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), {"--file", file});
      Outcome r = run(args, c.input);
      if (r.exit_code != 7) failed(std::string(c.label) + ": exit " + std::to_string(r.exit_code) + " " + r.err);
      if (r.err.find("failed; its old content is in place") == std::string::npos) failed(std::string(c.label) + ": " + r.err);
      if (read_file(file) != text) failed(std::string(c.label) + ": the file changed");
      if (std::filesystem::exists(file + "-journal")) failed(std::string(c.label) + ": a journal is left");
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Vrbusers, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  } cases[] = {
      {{}, 2, "no command given"},
      {{"frob"}, 2, "unknown command \"frob\""},
      {{"--frob", "list"}, 2, "unknown option --frob"},
      {{"show"}, 2, "\"show\" takes 1 argument"},
      {{"list", "extra"}, 2, "\"list\" takes 0 arguments"},
      {{"auth", "alice", "SYS"}, 2, "\"auth\" takes 3 arguments"},
      {{"--file"}, 2, "--file needs a PATH"},
      {{"--file", "", "list"}, 6, "the path given with --file is empty"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Vrbusers, AddShowCheckDelete) {
  Outcome r = vrb({"--password-stdin", "add", "alice"}, "s3cret pass\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "added user alice\n");
  std::string hash = stored("alice");
  ASSERT_EQ(hash.size(), 33u);
  EXPECT_EQ(zQt_CheckPasswordHash("s3cret pass", hash.c_str()), 0);
  EXPECT_EQ(read_file(path_), "[alice]\npassword=" + hash + "\n\n");

  r = vrb({"show", "alice"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find(hash), std::string::npos) << "password field shown unasked";
  EXPECT_NE(r.out.find("user: alice\n"), std::string::npos);
  r = vrb({"--show-password", "show", "alice"});
  EXPECT_NE(r.out.find("password: " + hash + "\n"), std::string::npos);

  r = vrb({"--password-stdin", "check", "alice"}, "s3cret pass\r\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = vrb({"--password-stdin", "check", "alice"}, "s3cret pas\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("does not match"), std::string::npos);

  r = vrb({"--password-stdin", "add", "alice"}, "other\n");
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(r.err.find("already has a section"), std::string::npos);
  EXPECT_EQ(stored("alice"), hash);

  r = vrb({"delete", "alice"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_file(path_), "");
  r = vrb({"delete", "alice"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(r.err.find("user \"alice\" has no section"), std::string::npos);
}

TEST_F(Vrbusers, PasswdReplacesOnlyThePassword) {
  write_file(path_, "# users\n[bob]\npassword=old\nauth:SYS=all\n[carol]\n");
  Outcome r = vrb({"--password-stdin", "passwd", "bob"}, "fresh");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string hash = stored("bob");
  EXPECT_EQ(zQt_CheckPasswordHash("fresh", hash.c_str()), 0);
  EXPECT_EQ(read_file(path_),
            "# users\n[bob]\npassword=" + hash + "\nauth:SYS=all\n\n[carol]\n");
  r = vrb({"--password-stdin", "passwd", "dave"}, "x\n");
  EXPECT_EQ(r.exit_code, 4);
}

TEST_F(Vrbusers, AuthSetsChangesAndRemovesEntries) {
  write_file(path_, "[alice]\npassword=h\n");
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* out_or_err;
  } steps[] = {
      {{"auth", "alice", "SYS", "administer"}, 0, "user alice has level administer for domain SYS"},
      {{"auth", "alice", "DEV", "Read-Only"}, 0, "level read-only for domain DEV"},
      {{"auth", "alice", "SYS", "NONE"}, 0, "level none for domain SYS"},
      // What the file's reading table would take by prefix is a typo here:
      // "allow-read" would otherwise grant all.
      {{"auth", "alice", "QA", "allow-read"}, 2, "unknown level word \"allow-read\""},
      {{"auth", "alice", "QA", "readers"}, 2, "unknown level word \"readers\""},
      {{"auth", "alice", "QA", "nobody"}, 2, "unknown level word \"nobody\""},
      {{"auth", "alice", "QA", "admin"}, 2, "unknown level word \"admin\""},
      {{"auth", "alice", "QA", "all "}, 2, "unknown level word \"all \""},
      {{"auth", "alice", "QA", ""}, 2, "unknown level word \"\""},
      {{"auth", "alice", "a=b", "all"}, 2, "a domain cannot hold"},
      {{"auth", "alice", " QA", "all"}, 2, "a domain cannot hold"},
      {{"auth", "alice", "PROD", "remove"}, 4, "has no entry for domain \"PROD\""},
      {{"auth", "bob", "SYS", "all"}, 4, "user \"bob\" has no section"},
      {{"auth", "alice", "DEV", "remove"}, 0, "removed the entry of user alice for domain DEV"},
  };
  for (const auto& s : steps) {
    Outcome r = vrb(s.args);
    EXPECT_EQ(r.exit_code, s.exit_code) << s.out_or_err << "\n" << r.err;
    EXPECT_NE((s.exit_code == 0 ? r.out : r.err).find(s.out_or_err), std::string::npos)
        << r.out << r.err;
  }
  EXPECT_EQ(read_file(path_), "[alice]\npassword=h\nauth:SYS=none\n\n");
  EXPECT_EQ(level("alice", "SYS"), 0);
  EXPECT_EQ(level("alice", "DEV"), 1);
}

TEST_F(Vrbusers, SeventeenthAuthorityEntryIsRefused) {
  std::string text = "[alice]\npassword=h\n";
  for (int i = 0; i < 16; ++i) text += "auth:D" + std::to_string(i) + "=all\n";
  write_file(path_, text);
  Outcome r = vrb({"auth", "alice", "EXTRA", "all"});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_NE(r.err.find("already has 16 authority entries"), std::string::npos);
  EXPECT_EQ(read_file(path_), text);
  r = vrb({"auth", "alice", "D3", "update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(level("alice", "D3"), 3);
}

TEST_F(Vrbusers, ListInFileOrder) {
  write_file(path_, "[bob]\n[alice]\n# [hidden]\n[carol]\n");
  Outcome r = vrb({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "bob\nalice\ncarol\n");
  r = run({"--file=" + path_, "list"});
  EXPECT_EQ(r.out, "bob\nalice\ncarol\n");
  // As with qvhost: an unambiguous abbreviation, and an option after the command.
  r = run({"--fi", path_, "list"});
  EXPECT_EQ(r.out, "bob\nalice\ncarol\n") << r.err;
  r = run({"list", "--file=" + path_});
  EXPECT_EQ(r.out, "bob\nalice\ncarol\n") << r.err;
  write_file(path_, "");
  r = vrb({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

// Each library result reaches the operator as its own message and exit code.
TEST_F(Vrbusers, MessagesForLibraryResults) {
  const std::string missing = (dir_ / "absent.dat").string();
  const std::string folder = dir_.string() + "/";
  const std::string name80(80, 'n');
  const struct {
    const char* label;
    std::string content;  // written to the user file first
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string message;
  } cases[] = {
      {"file missing", "", {"--file", missing, "list"}, "", 3, "cannot open and lock the user file"},
      {"file missing for add", "", {"--file", missing, "--password-stdin", "add", "a"}, "p\n", 3,
       "(it must exist"},
      {"read error", "", {"--file", "/proc/self/mem", "list"}, "", 7,
       "reading /proc/self/mem failed"},
      {"a directory", "", {"--file", folder, "list"}, "", 3, folder + " is not a regular file"},
      {"bad section", "[alice]\njunk\n", {"show", "alice"}, "", 5, "is not acceptable"},
      {"bad header", "[alice\n", {"list"}, "", 5, "but no \"]\""},
      {"no such user", "[bob]\n", {"show", "alice"}, "", 4, "user \"alice\" has no section"},
      {"long name", "", {"show", name80}, "", 6, "1 to 79 characters"},
      {"long name for add", "", {"--password-stdin", "add", name80}, "p\n", 6,
       "1 to 79 characters"},
      {"long name for delete", "", {"delete", name80}, "", 6, "1 to 79 characters"},
      {"bracket in a name", "", {"--password-stdin", "add", "a]b"}, "p\n", 2,
       "a user name cannot hold"},
      {"empty password", "", {"--password-stdin", "add", "alice"}, "\n", 6,
       "the password is empty"},
      {"no password at all", "", {"--password-stdin", "add", "alice"}, "", 2,
       "no password on standard input"},
      {"no terminal", "[alice]\npassword=h\n", {"check", "alice"}, "", 2,
       "no terminal to ask for the password; use --password-stdin"},
      {"stored field not a hash", "[alice]\npassword=plain\n",
       {"--password-stdin", "check", "alice"}, "plain\n", 6, "is not a password hash string"},
  };
  for (const auto& c : cases) {
    write_file(path_, c.content);
    std::vector<std::string> args = c.args;
    if (args[0] != "--file") args.insert(args.begin(), {"--file", path_});
    Outcome r = run(args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.label << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.label << ": " << r.err;
    EXPECT_EQ(r.err.rfind("vrbusers: ", 0), 0u) << c.label;
    EXPECT_EQ(read_file(path_), c.content) << c.label << ": the file changed";
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// A bare --file name is the file in the current directory, as for any other
// program here, and the messages say so.
TEST_F(Vrbusers, ABareFileNameIsTheCurrentDirectorysFile) {
  const std::string here = (dir_ / "here.dat").string();
  write_file(here, "[alice]\n");
  Outcome r = run({"--file", "here.dat", "list"}, "", {}, -1, dir_.string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "alice\n");
  r = run({"--password-stdin", "--file=here.dat", "add", "bob"}, "pw\n", {}, -1, dir_.string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(read_file(here).find("[bob]"), std::string::npos) << read_file(here);

  r = run({"--file", "fresh.dat", "init"}, "", {}, -1, dir_.string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "made the empty user file ./fresh.dat\n");
  struct stat made {};
  ASSERT_EQ(stat((dir_ / "fresh.dat").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0600u);

  r = run({"--file", "absent.dat", "show", "alice"}, "", {}, -1, dir_.string());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("the user file ./absent.dat "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Windows"), std::string::npos) << r.err;
}

// Only the default file is looked for in the system directory, and
// SystemRoot or windir do not move that search: anyone who sets them for a
// run of the program would otherwise choose its users.
TEST_F(Vrbusers, SystemRootAndWindirDoNotMoveTheDefaultFile) {
  std::filesystem::create_directories(dir_ / "system32");
  const std::string planted = "[planted]\n";
  for (const auto& path : {dir_ / "vrbusers.dat", dir_ / "system32" / "vrbusers.dat"}) {
    write_file(path.string(), planted);
  }
  const bool built_in_exists = std::filesystem::exists(QVESM_USERFILE_DIR "/vrbusers.dat");
  for (const std::string variable : {"SystemRoot", "windir"}) {
    const std::vector<std::string> env{variable + "=" + dir_.string()};
    // Run in the same folder: the working directory is not searched either.
    Outcome r = run({"list"}, "", env, -1, dir_.string());
    EXPECT_EQ(r.out.find("planted"), std::string::npos) << variable << ": " << r.out;
    if (built_in_exists) {
      EXPECT_EQ(r.exit_code, 0) << variable << ": " << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 3) << variable << ": " << r.err;
      EXPECT_NE(r.err.find("vrbusers.dat (searched in " QVESM_USERFILE_DIR ", " QVESM_USERFILE_DIR
                           "/system32 and " QVESM_USERFILE_DIR "/system)"),
                std::string::npos)
          << variable << ": " << r.err;
      EXPECT_EQ(r.err.find(dir_.string()), std::string::npos) << variable << ": " << r.err;
      // A change is not made in the planted file either (and, the built-in
      // file being absent, in no real one).
      r = run({"--password-stdin", "add", "intruder"}, "pw\n", env, -1, dir_.string());
      EXPECT_EQ(r.exit_code, 3) << variable << ": " << r.err;
    }
  }
  EXPECT_EQ(read_file((dir_ / "vrbusers.dat").string()), planted);
  EXPECT_EQ(read_file((dir_ / "system32" / "vrbusers.dat").string()), planted);
}

// The password typed on a terminal is not echoed, and add asks twice.
TEST_F(Vrbusers, TerminalPromptDoesNotEcho) {
  // A fresh terminal for every run: once a run's side of a terminal has been
  // closed, reading the other side fails at once.
  auto converse = [&](const std::vector<std::string>& args,
                      const std::vector<std::string>& answers) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
    std::string slave_name = ptsname(master);
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      setsid();
      int slave = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
      if (slave < 0) _exit(126);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      close(master);
      std::vector<char*> argv{const_cast<char*>(VRBUSERS_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(VRBUSERS_PATH, argv.data());
      _exit(127);
    }
    std::string seen;
    std::size_t answered = 0;
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      char chunk[512];
      ssize_t n = read(master, chunk, sizeof chunk);
      if (n <= 0) break;  // the child closed the terminal
      seen.append(chunk, static_cast<std::size_t>(n));
      // Answer each prompt once it is shown (echo is off by then).
      std::size_t prompts = 0;
      for (std::size_t at = seen.find("assword: "); at != std::string::npos;
           at = seen.find("assword: ", at + 1)) {
        ++prompts;
      }
      while (answered < prompts && answered < answers.size()) {
        std::string line = answers[answered++] + "\n";
        if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, seen);
  };

  auto [code, seen] = converse({"--file", path_, "add", "alice"}, {"t3rm-pass", "t3rm-pass"});
  EXPECT_EQ(code, 0) << seen;
  EXPECT_NE(seen.find("New password: "), std::string::npos) << seen;
  EXPECT_NE(seen.find("Retype new password: "), std::string::npos) << seen;
  EXPECT_EQ(seen.find("t3rm-pass"), std::string::npos) << "echoed: " << seen;
  EXPECT_EQ(zQt_CheckPasswordHash("t3rm-pass", stored("alice").c_str()), 0);

  std::tie(code, seen) = converse({"--file", path_, "passwd", "alice"}, {"one", "two"});
  EXPECT_EQ(code, 2) << seen;
  EXPECT_NE(seen.find("the passwords differ"), std::string::npos) << seen;
  EXPECT_EQ(zQt_CheckPasswordHash("t3rm-pass", stored("alice").c_str()), 0);

  std::tie(code, seen) = converse({"--file", path_, "check", "alice"}, {"t3rm-pass"});
  EXPECT_EQ(code, 0) << seen;
}

// Ends the process at the file's first write of a rewrite (the third write:
// the journal's two come first, and it is on disk by then), leaving a
// complete journal beside a file with part of the new text in it.
long long crash_at_file_write(std::FILE* stream, std::int64_t offset, const void* data,
                              std::size_t size) {
  static int writes = 0;
  const long long done = plat_real_file_ops().write_at(stream, offset, data, size);
  if (++writes == 3) std::_Exit(77);
  return done;
}

// A rewrite cut off by a crash, and a file that cannot be written to put the
// old content back (a read-only file system): vrbusers says the file may be
// damaged and where the old content is (exit 9), and the first run that can
// write puts it back.
TEST_F(Vrbusers, ARestoreThatCannotBeMadeIsReportedAsSuch) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto failed = [](const std::string& why) {
      std::fprintf(stderr, "restore: %s\n", why.c_str());
      _exit(1);
    };
    if (unshare(CLONE_NEWNS) != 0) failed("no mount namespace (needs root, as the test command runs)");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failed("mount private");
    const std::string small = (dir_ / "small").string();
    std::filesystem::create_directory(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) failed("mount tmpfs");
    const std::string file = small + "/users.dat";
    const std::string text = "[alice]\npassword=a\n[bob]\npassword=b\n";
    write_file(file, text);
    pid_t writer = fork();
    if (writer == 0) {
      const PlatFileOps ops{crash_at_file_write, plat_real_file_ops().truncate,
                            plat_real_file_ops().sync};
      plat_test_set_file_ops(&ops);
      UserRecord r;
      std::memset(&r, 0, sizeof r);
      std::strcpy(r.name, "alice");
      std::strcpy(r.password, "a much longer password than before");
      _exit(zQt_WriteUserInfo(&r, file.c_str()));
    }
    int status = 0;
    waitpid(writer, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 77) failed("the writer was not stopped");
    if (!std::filesystem::exists(file + "-journal")) failed("no journal left");
    if (read_file(file) == text) failed("the file was not touched");
    if (mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) failed("remount ro");
    Outcome r = run({"--file", file, "list"});
    if (r.exit_code != 9) failed("read-only: exit " + std::to_string(r.exit_code) + " " + r.err);
    if (r.err.find("could not be put back: the file may be damaged") == std::string::npos ||
        r.err.find("journal") == std::string::npos) {
      failed("read-only: " + r.err);
    }
    if (mount(nullptr, small.c_str(), nullptr, MS_REMOUNT, nullptr) != 0) failed("remount rw");
    r = run({"--file", file, "list"});
    if (r.exit_code != 0 || r.out != "alice\nbob\n") failed("writable: " + r.err);
    if (read_file(file) != text) failed("the old content did not come back");
    if (std::filesystem::exists(file + "-journal")) failed("the journal is left");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// A journal another user planted beside a user file in a shared directory is
// never applied, and the file is not used while it is there; the message
// names the journal, its owner and what to do rather than guessing at modes.
TEST_F(Vrbusers, APlantedJournalIsNamedWithItsOwner) {
  ASSERT_EQ(geteuid(), 0u) << "this test plays another user and must run as root";
  write_file(path_, "[alice]\npassword=a\n");
  const std::string journal = path_ + "-journal";
  write_file(journal, "planted");
  ASSERT_EQ(chown(journal.c_str(), 65534, 65534), 0);
  const Outcome r = vrb({"list"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("the journal " + journal + " beside it belongs to uid 65534"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("remove it"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(path_), "[alice]\npassword=a\n");
  // Once it is gone the file is used again.
  std::filesystem::remove(journal);
  const Outcome again = vrb({"list"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "alice\n");
}

}  // namespace
