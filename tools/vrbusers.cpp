// SPDX-License-Identifier: Apache-2.0
// vrbusers: administration of a QV ESM user file from the command line,
// through the public routines of the vrbsec library, the library's own level
// words (so the tool names levels exactly as the file does) and its add-only
// update (so that an add cannot replace a user added meanwhile).
#include <getopt.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/safefile.h"
#include "qvesm/version.h"
#include "qvesm/vrbsec.h"
#include "tools/prompt/prompt.h"
#include "platform/wiped.h"
#include "userfile/internal.h"
#include "userfile/words.h"

namespace {

// Exit codes; kept in step with the --help text and docs/userfile.md.
enum Exit {
  kExitOk = 0,
  kExitMismatch = 1,
  kExitUsage = 2,
  kExitNotOpened = 3,
  kExitNoUser = 4,
  kExitContent = 5,
  kExitBounds = 6,
  kExitIo = 7,
  kExitOther = 8,
  kExitNotRestored = 9,
};

// Where the file is looked for, as the library looks: on Windows a bare name
// goes through the Windows directory; elsewhere only the default file does,
// in the directory fixed when the library was built, and a bare --file name
// is a file of the current directory, as for any other program there.
#if defined(_WIN32)
#define VRBUSERS_WHERE \
  "Administers a QV ESM user file. Without --file the file is vrbusers.dat,\n" \
  "searched in the Windows directory (SystemRoot, else windir, else c:/windows),\n" \
  "then in its system32 and system subdirectories. A PATH that contains \"/\" or\n" \
  "\"\\\" is used as given; any other PATH is searched like vrbusers.dat."
#else
#ifndef QVESM_USERFILE_DIR
#define QVESM_USERFILE_DIR "/etc/qvesm"
#endif
#define VRBUSERS_WHERE \
  "Administers a QV ESM user file. Without --file the file is vrbusers.dat,\n" \
  "searched in " QVESM_USERFILE_DIR ", then in its system32 and system subdirectories.\n" \
  "A PATH is used as given: one without \"/\" is a file of the current directory."
#endif

constexpr const char* kHelp =
    "Usage: vrbusers [--file PATH] [--password-stdin] [--show-password] COMMAND [ARGUMENTS]\n"
    "       vrbusers [--file PATH] init\n"
    "\n" VRBUSERS_WHERE R"(
The file must exist (init makes it); an empty file is a user file without users.

Options and the command's words may mix; "--opt VALUE" and "--opt=VALUE" are
alike, a long option may be shortened while it stays unambiguous, and "--"
ends the options (for a user name that begins with "-").

Commands:
  init                    make a new, empty user file that only its owner can
                          read and write; an existing file is never replaced
  list                    print the user names, one a line, in file order
  show USER               print the user's authority entries, and the password
                          field only with --show-password
  add USER                add a user with a new password
  passwd USER             set a new password for an existing user
  auth USER DOMAIN LEVEL  set the user's level for DOMAIN, or with LEVEL
                          "remove" drop the entry; LEVEL is one of the level
                          words none, anonymous, read-only, update, configure,
                          administer, schema, all (in any case, in full)
  delete USER             remove the user's section
  check USER              ask for a password and check it against the stored one

Passwords are asked for on the terminal without echo (twice for add and
passwd), or with --password-stdin taken from the first line of standard
input. They are stored as salted MD5 hash strings.

Options:
  --file PATH        the user file
  --password-stdin   read the password from standard input (add, passwd, check)
  --show-password    show: print the stored password field too
  -h, --help         print this text
  --version          print the version

Exit codes:
  0  success; for check, the password matches
  1  check: the password does not match
  2  usage: an unknown command or option, missing or extra arguments, a name
     or domain the file cannot hold, an unknown level word, no terminal and
     no --password-stdin, no password given, the two passwords differ
  3  the user file could not be opened and locked (it does not exist, or
     cannot be read and written)
  4  the user has no section (or, for auth ... remove, no entry for the
     domain); for add, the user already has one
  5  the user file's content is not acceptable (a bad line in the user's
     section, a header without "]", a section name of 80 or more characters),
     or the user already has 16 authority entries
  6  an argument is out of bounds: a user name of 80 or more characters, a path
     of 1024 or more, an empty password; for check, a stored password field
     that is not a hash string
  7  reading or rewriting the user file failed; a failed rewrite leaves the
     old content in place; for init, the file could not be made
  8  out of memory, an unexpected failure, or a write to standard output failed
  9  a rewrite failed and the old content could not be put back: the file may
     be damaged until it is. The old content is kept in the journal beside the
     file (its name and "-journal") and is put back by the next command that
     opens the file
)";

struct Options {
  const char* file = nullptr;  // as the library takes it: null for the default
  std::string named;           // the --file PATH, made explicit where needed
  bool file_given = false;
  bool password_stdin = false;
  bool show_password = false;
  std::vector<std::string> words;  // the command and its arguments
};

bool has_separator(const char* path) { return std::strpbrk(path, "/\\") != nullptr; }

// The file as the messages name it: a path as the library opens it, or the
// bare name with the directories really searched for it.
std::string file_label(const Options& o) {
  const char* name = o.file != nullptr ? o.file : kDefaultUserFile;
  if (has_separator(name)) return name;
  const char* dir = uf_search_dir();
  if (dir == nullptr) {
    return std::string(name) +
           " (not searched: the Windows directory SystemRoot or windir names is not absolute)";
  }
  const std::string base(dir);
  return std::string(name) + " (searched in " + base + ", " + base + "/system32 and " + base +
         "/system)";
}

std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

int fail(int code, const std::string& message) {
  std::fprintf(stderr, "vrbusers: %s\n", message.c_str());
  return code;
}

// Why the file did not open, as far as can be seen from here: the library
// only says that it did not.
std::string not_opened_reason(const Options& o, const std::string& file) {
  if (o.file != nullptr && has_separator(o.file)) {
    // A journal of another user beside the file is never applied, and the
    // file is not used while it is there: say whose it is and what to do.
    const std::string journal = std::string(o.file) + "-journal";
    const PlatOwner seen = plat_owner_of(journal.c_str());
    const PlatOwner named = plat_owner_of(o.file);
    const unsigned me = plat_effective_uid();
    if (seen.known && named.known && seen.uid != me && seen.uid != named.uid) {
      return "cannot use the user file " + file + ": the journal " + journal +
             " beside it belongs to uid " + std::to_string(seen.uid) + " (mode " +
             octal(seen.mode) + "), neither you (uid " + std::to_string(me) +
             ") nor the file's owner (uid " + std::to_string(named.uid) +
             "), so the interrupted rewrite it claims to hold is not put back; if no rewrite "
             "of yours was cut off, remove it";
    }
    std::error_code ec;
    const auto link = std::filesystem::symlink_status(o.file, ec);
    if (!ec && link.type() == std::filesystem::file_type::symlink) {
      const auto target = std::filesystem::status(o.file, ec);
      if (!ec && target.type() == std::filesystem::file_type::regular) {
        return "cannot open and lock the user file " + file +
               ": it is a symbolic link in a directory other users can write, and belongs to "
               "neither you nor the directory's owner, so it is not followed (or it cannot be "
               "read and, for a change, written)";
      }
    }
    const auto status = std::filesystem::status(o.file, ec);
    if (!ec && status.type() != std::filesystem::file_type::regular &&
        status.type() != std::filesystem::file_type::not_found) {
      return file + " is not a regular file";
    }
  }
  return "cannot open and lock the user file " + file +
         " (it must exist, be readable and, for a change, writable)";
}

// What a library result means here, as a message and an exit code. The
// wording of 9 depends on who reported it.
enum class Step { read, list, write, remove, make_hash, check_hash };

int report(int result, Step step, const Options& o, const std::string& user) {
  const std::string file = file_label(o);
  switch (result) {
    case ZQ_OK:
      return kExitOk;
    case ZQ_ERR_NULL_ARGUMENT:
      return fail(kExitOther, "internal error: a required argument was missing");
    case ZQ_ERR_NOT_OPENED:
      return fail(kExitNotOpened, not_opened_reason(o, file));
    case ZQ_ERR_EXISTS:
      return fail(kExitNoUser, "user \"" + user + "\" already has a section in " + file);
    case ZQ_ERR_NOT_RESTORED:
      return fail(kExitNotRestored,
                  "a rewrite of " + file + " failed and its old content could not be put back: "
                  "the file may be damaged until it is; the old content is kept in its journal "
                  "(the file's name and \"-journal\") and the next command that opens the file "
                  "puts it back");
    case ZQ_ERR_NO_USER:
    case ZQ_ERR_NOT_FOUND:
      return fail(kExitNoUser, "user \"" + user + "\" has no section in " + file);
    case ZQ_ERR_BOUNDS:
      if (step == Step::check_hash) {
        return fail(kExitBounds, "the stored password field of user \"" + user +
                                     "\" is not a password hash string");
      }
      if (step == Step::make_hash) return fail(kExitBounds, "the password is empty");
      return fail(kExitBounds,
                  "out of bounds: a user name needs 1 to 79 characters and a path fewer than "
                  "1024");
    case ZQ_ERR_IO:
      if (step == Step::write || step == Step::remove) {
        return fail(kExitIo, "rewriting " + file + " failed; its old content is in place");
      }
      return fail(kExitIo, "reading " + file + " failed");
    case ZQ_ERR_CONTENT:
      switch (step) {
        case Step::list:
          return fail(kExitContent, file + " holds a line with \"[\" but no \"]\" after it, or a "
                                           "section name of 80 or more characters");
        case Step::write:
          return fail(kExitContent, "the record of user \"" + user +
                                        "\" holds a level that has no word in the file, or a "
                                        "text the file cannot hold");
        default:
          return fail(kExitContent,
                      "the section of user \"" + user + "\" in " + file +
                          " is not acceptable: a line that is neither password= nor auth:...=, "
                          "more than 16 auth: lines, or an unknown level word");
      }
    case ZQ_ERR_NO_MEMORY:
      return fail(kExitOther, "out of memory");
    default:
      break;
  }
  return fail(kExitOther, "unexpected result " + std::to_string(result));
}

// A user name the file can carry as a section name and give back unchanged.
bool check_user_name(const std::string& user, int* code) {
  if (user.empty() || user.size() >= ZQ_NAME_SIZE) {
    *code = fail(kExitBounds, "a user name needs 1 to 79 characters");
    return false;
  }
  if (!uf_name_fits(user.data(), user.size())) {
    *code = fail(kExitUsage,
                 "a user name cannot hold \"#\", \"[\", \"]\", a line break or another "
                 "control character");
    return false;
  }
  return true;
}

// A domain that reads back unchanged from an auth: line.
bool check_domain(const std::string& domain, int* code) {
  if (domain.empty() || domain.size() >= ZQ_NAME_SIZE) {
    *code = fail(kExitUsage, "a domain needs 1 to 79 characters");
    return false;
  }
  if (!uf_domain_fits(domain.data(), domain.size())) {
    *code = fail(kExitUsage,
                 "a domain cannot hold \"#\", \"[\", \"]\", \"=\", a line break or another "
                 "control character, nor begin or end with white space");
    return false;
  }
  return true;
}

// Gets a password: from standard input, or from the terminal (twice when
// confirm is set). Returns kExitOk with the password, or an exit code.
int get_password(const Options& o, bool confirm, std::string& password) {
  using qvprompt::SecretRead;
  if (o.password_stdin) {
    if (qvprompt::read_line(stdin, password) != SecretRead::ok) {
      return fail(kExitUsage, "no password on standard input");
    }
  } else {
    SecretRead r = qvprompt::read_hidden(confirm ? "New password: " : "Password: ", password);
    if (r == SecretRead::no_terminal) {
      return fail(kExitUsage, "no terminal to ask for the password; use --password-stdin");
    }
    if (r != SecretRead::ok) return fail(kExitUsage, "no password given");
    if (confirm) {
      std::string again;
      r = qvprompt::read_hidden("Retype new password: ", again);
      bool same = r == SecretRead::ok && again == password;
      plat_wipe(again);
      if (!same) {
        plat_wipe(password);
        return fail(kExitUsage, "the passwords differ; nothing was changed");
      }
    }
  }
  if (password.empty()) return fail(kExitBounds, "the password is empty");
  return kExitOk;
}

// Reads the user's section into record. Returns the exit code of a failure,
// or kExitOk.
int read_user(const Options& o, const std::string& user, UserRecord& record) {
  UserRecord* target = &record;
  int result = zQt_ReadUserInfo(user.c_str(), o.file, &target);
  return report(result, Step::read, o, user);
}

int write_user(const Options& o, const UserRecord& record) {
  int result = zQt_WriteUserInfo(&record, o.file);
  return report(result, Step::write, o, record.name);
}

// Stores a hash string of a new password in record's password field.
int set_password(const Options& o, UserRecord& record) {
  std::string password;
  int code = get_password(o, true, password);
  if (code != kExitOk) return code;
  char hash[ZQ_HASH_SIZE];
  int result = zQt_MakePasswordHash(password.c_str(), hash);
  plat_wipe(password);
  if (result != ZQ_OK) return report(result, Step::make_hash, o, record.name);
  std::memcpy(record.password, hash, sizeof hash);
  return kExitOk;
}

int cmd_list(const Options& o) {
  char** list = nullptr;
  int result = zQt_ListUsers(o.file, &list);
  if (result != ZQ_OK) return report(result, Step::list, o, "");
  // A million names go out in large writes, not a call each.
  char out[65536];
  std::size_t used = 0;
  for (char** name = list; name != nullptr && *name != nullptr; ++name) {
    const std::size_t length = std::strlen(*name);
    if (sizeof out - used < length + 1) {
      std::fwrite(out, 1, used, stdout);
      used = 0;
    }
    std::memcpy(out + used, *name, length);
    out[used + length] = '\n';
    used += length + 1;
  }
  std::fwrite(out, 1, used, stdout);
  std::free(list);
  return kExitOk;
}

int cmd_show(const Options& o, const std::string& user) {
  UserRecord record;
  int code = read_user(o, user, record);
  if (code != kExitOk) return code;
  std::printf("user: %s\n", record.name);
  if (o.show_password) {
    std::printf("password: %s\n", record.password);
  } else {
    std::printf("password: %s\n", record.password[0] ? "(set; --show-password prints it)"
                                                     : "(empty)");
  }
  for (const AuthEntry& entry : record.authorities) {
    if (entry.domain[0] == '\0') continue;
    const char* word = uf_level_word(entry.level);
    if (word != nullptr) {
      std::printf("auth: %s = %s\n", entry.domain, word);
    } else {
      std::printf("auth: %s = %d\n", entry.domain, static_cast<int>(entry.level));
    }
  }
  std::memset(&record, 0, sizeof record);
  return kExitOk;
}

int cmd_add(const Options& o, const std::string& user) {
  int code = kExitOk;
  if (!check_user_name(user, &code)) return code;
  UserRecord record;
  UserRecord* target = &record;
  int result = zQt_ReadUserInfo(user.c_str(), o.file, &target);
  if (result == ZQ_OK) {
    return fail(kExitNoUser, "user \"" + user + "\" already has a section in " + file_label(o));
  }
  if (result != ZQ_ERR_NO_USER) return report(result, Step::read, o, user);
  std::memset(&record, 0, sizeof record);
  std::memcpy(record.name, user.data(), user.size());
  code = set_password(o, record);
  // The check above spares asking for a password in vain; this update checks
  // again under its lock, so that of two adds of one user only one succeeds.
  if (code == kExitOk) {
    code = report(zQt_UpdateUserFile(kUpdateAdd, &record, o.file), Step::write, o, user);
  }
  std::memset(&record, 0, sizeof record);
  if (code == kExitOk) std::printf("added user %s\n", user.c_str());
  return code;
}

int cmd_init(const Options& o) {
  const char* name = o.file != nullptr ? o.file : kDefaultUserFile;
  char path[kPathLimit];
  if (!uf_new_file_path(name, path)) {
    if (!has_separator(name) && uf_search_dir() == nullptr) {
      return fail(kExitBounds, "no place for a new user file " + file_label(o));
    }
    return fail(kExitBounds, "no place for a new user file " + std::string(name) + " in " +
                                 (has_separator(name) ? std::string("") : uf_search_dir()) +
                                 ": the path would have 1024 or more characters");
  }
  std::FILE* made = nullptr;
  PlatPathSeen seen;
  const int created = plat_create_private(path, &made, &seen);
  if (created == PLAT_CREATE_EXISTS) {
    return fail(kExitIo, std::string(path) + " exists already; init never replaces a file");
  }
  if (created != PLAT_CREATED) {
    char why[512];
    plat_path_describe(PlatPath::failed, seen, why, sizeof why);
    return fail(kExitIo, "cannot make the user file " + std::string(path) + ": " + why);
  }
  if (std::fclose(made) != 0) {
    return fail(kExitIo, "cannot make the user file " + std::string(path) + ": " +
                             std::strerror(errno));
  }
  std::printf("made the empty user file %s\n", path);
  return kExitOk;
}

// The new password is asked for first; the section is then read and written
// back under one lock, so the file is passed over once and no other change
// can come between the read and the write.
int cmd_passwd(const Options& o, const std::string& user) {
  UserRecord record;
  std::memset(&record, 0, sizeof record);
  if (user.empty() || user.size() >= ZQ_NAME_SIZE) {
    return fail(kExitBounds, "a user name needs 1 to 79 characters");
  }
  std::memcpy(record.name, user.c_str(), user.size() + 1);
  int code = kExitOk;
  code = set_password(o, record);
  if (code == kExitOk) {
    const int result = zQt_UpdateUserFile(kUpdatePassword, &record, o.file);
    // A body line the reader refuses is reported as the reader reports it.
    code = report(result, result == ZQ_ERR_CONTENT ? Step::read : Step::write, o, user);
  }
  std::memset(&record, 0, sizeof record);
  if (code == kExitOk) std::printf("password of user %s changed\n", user.c_str());
  return code;
}

int cmd_auth(const Options& o, const std::string& user, const std::string& domain,
             const std::string& level_text) {
  int code = kExitOk;
  if (!check_domain(domain, &code)) return code;
  const bool remove = level_text == "remove";
  const int level = remove ? -1 : uf_level_of_word(level_text.c_str());
  if (!remove && level == UF_NO_LEVEL) {
    return fail(kExitUsage, "unknown level word \"" + level_text +
                                "\" (none, anonymous, read-only, update, configure, administer, "
                                "schema, all, or remove)");
  }
  UserRecord record;
  code = read_user(o, user, record);
  if (code != kExitOk) return code;

  AuthEntry* entries = record.authorities;
  int found = -1;
  int free_slot = -1;
  for (int i = 0; i < ZQ_AUTH_ENTRIES; ++i) {
    if (entries[i].domain[0] == '\0') {
      if (free_slot < 0) free_slot = i;
    } else if (found < 0 && domain == entries[i].domain) {
      found = i;
    }
  }
  if (remove) {
    if (found < 0) {
      return fail(kExitNoUser, "user \"" + user + "\" has no entry for domain \"" + domain + "\"");
    }
    for (int i = found; i + 1 < ZQ_AUTH_ENTRIES; ++i) entries[i] = entries[i + 1];
    std::memset(&entries[ZQ_AUTH_ENTRIES - 1], 0, sizeof(AuthEntry));
  } else if (found >= 0) {
    entries[found].level = level;
  } else if (free_slot >= 0) {
    std::memcpy(entries[free_slot].domain, domain.data(), domain.size());
    entries[free_slot].domain[domain.size()] = '\0';
    entries[free_slot].level = level;
  } else {
    return fail(kExitContent, "user \"" + user + "\" already has 16 authority entries");
  }
  code = write_user(o, record);
  std::memset(&record, 0, sizeof record);
  if (code != kExitOk) return code;
  if (remove) {
    std::printf("removed the entry of user %s for domain %s\n", user.c_str(), domain.c_str());
  } else {
    std::printf("user %s has level %s for domain %s\n", user.c_str(), uf_level_word(level),
                domain.c_str());
  }
  return kExitOk;
}

int cmd_delete(const Options& o, const std::string& user) {
  if (user.empty() || user.size() >= ZQ_NAME_SIZE) {
    // The remover would cut a longer name and remove some other user.
    return fail(kExitBounds, "a user name needs 1 to 79 characters");
  }
  int result = zQt_DeleteUser(user.c_str(), o.file);
  if (result != ZQ_OK) return report(result, Step::remove, o, user);
  std::printf("deleted user %s\n", user.c_str());
  return kExitOk;
}

int cmd_check(const Options& o, const std::string& user) {
  UserRecord record;
  int code = read_user(o, user, record);
  if (code != kExitOk) return code;
  std::string password;
  code = get_password(o, false, password);
  if (code != kExitOk) {
    std::memset(&record, 0, sizeof record);
    return code;
  }
  int result = zQt_CheckPasswordHash(password.c_str(), record.password);
  plat_wipe(password);
  std::memset(&record, 0, sizeof record);
  if (result == ZQ_OK) {
    std::printf("password of user %s matches\n", user.c_str());
    return kExitOk;
  }
  if (result == ZQ_ERR_MISMATCH) {
    return fail(kExitMismatch, "the password of user \"" + user + "\" does not match");
  }
  return report(result, Step::check_hash, o, user);
}

int usage(const std::string& message) {
  std::fprintf(stderr, "vrbusers: %s\nTry \"vrbusers --help\".\n", message.c_str());
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGXFSZ
  // A file size limit then fails the write that crosses it, and the rewrite
  // puts the old content back and says so, instead of the program dying
  // part-way without a word.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  // A listing asked for and lost (vrbusers list >/dev/full) is a failure.
  qvprompt::close_stdout_at_exit("vrbusers", kExitOther);
  Options o;
  // getopt_long, as qvhost: options and the command's words may mix, a long
  // option may be abbreviated while it stays unambiguous, "--" ends the
  // options, and a value comes as "--file PATH" or "--file=PATH".
  enum { OPT_FILE = 256, OPT_PASSWORD_STDIN, OPT_SHOW_PASSWORD, OPT_VERSION };
  static const option longs[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, OPT_VERSION},
      {"file", required_argument, nullptr, OPT_FILE},
      {"password-stdin", no_argument, nullptr, OPT_PASSWORD_STDIN},
      {"show-password", no_argument, nullptr, OPT_SHOW_PASSWORD},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // the messages are ours
  for (;;) {
    const int id = getopt_long(argc, argv, ":h", longs, nullptr);
    if (id == -1) break;
    switch (id) {
      case 'h':
        std::fputs(kHelp, stdout);
        return kExitOk;
      case OPT_VERSION:
        std::printf("vrbusers %s\n", QVESM_VERSION_STRING);
        return kExitOk;
      case OPT_FILE:
        o.named = optarg;
        o.file_given = true;
        break;
      case OPT_PASSWORD_STDIN:
        o.password_stdin = true;
        break;
      case OPT_SHOW_PASSWORD:
        o.show_password = true;
        break;
      case ':':
        return usage("--file needs a PATH");
      default: {
        const std::string arg = optopt != 0 && optopt < 256
                                    ? std::string("-") + static_cast<char>(optopt)
                                    : std::string(argv[optind - 1]);
        return usage("unknown option " + arg);
      }
    }
  }
  for (int i = optind; i < argc; ++i) o.words.emplace_back(argv[i]);
  if (o.file_given) {
    if (o.named.empty()) return fail(kExitBounds, "the path given with --file is empty");
#ifndef _WIN32
    // The library searches a bare name in its directory; a name typed here
    // means the file in front of the user.
    if (!has_separator(o.named.c_str())) o.named.insert(0, "./");
#endif
    o.file = o.named.c_str();
  }
  if (o.words.empty()) return usage("no command given");

  const std::string& command = o.words[0];
  struct Command {
    const char* name;
    std::size_t arguments;
  };
  static constexpr Command kCommands[] = {{"init", 0},   {"list", 0},   {"show", 1},   {"add", 1},
                                          {"passwd", 1}, {"auth", 3},   {"delete", 1},
                                          {"check", 1}};
  const Command* chosen = nullptr;
  for (const Command& c : kCommands) {
    if (command == c.name) chosen = &c;
  }
  if (chosen == nullptr) return usage("unknown command \"" + command + "\"");
  if (o.words.size() != chosen->arguments + 1) {
    return usage("\"" + command + "\" takes " + std::to_string(chosen->arguments) +
                 (chosen->arguments == 1 ? " argument" : " arguments"));
  }
  const std::vector<std::string>& w = o.words;
  if (command == "init") return cmd_init(o);
  if (command == "list") return cmd_list(o);
  if (command == "show") return cmd_show(o, w[1]);
  if (command == "add") return cmd_add(o, w[1]);
  if (command == "passwd") return cmd_passwd(o, w[1]);
  if (command == "auth") return cmd_auth(o, w[1], w[2], w[3]);
  if (command == "delete") return cmd_delete(o, w[1]);
  return cmd_check(o, w[1]);
}
