// SPDX-License-Identifier: Apache-2.0
// The path rule on POSIX: a walk from "/" or "." with openat, one part at a
// time, each link read and judged before its target is walked in turn.
#include "platform/path.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#ifndef O_PATH
#define O_PATH O_RDONLY  // not Linux: a directory opened for reading serves
#endif

namespace {

// As the kernel: a walk that follows more links than this is a loop.
constexpr int kMaxLinks = 40;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void note(PlatPathSeen* seen, const std::string& part, int error) {
  if (seen == nullptr) return;
  std::snprintf(seen->part, sizeof seen->part, "%s", part.c_str());
  seen->error = error;
  std::snprintf(seen->error_text, sizeof seen->error_text, "%s",
                error != 0 ? std::strerror(error) : "");
}

PlatPath from_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return PlatPath::missing;
    case ELOOP:
      return PlatPath::unsafe_link;  // a link put in the part's place since it was judged
    case EEXIST:
      return PlatPath::exists;
    case EISDIR:
    case ENXIO:  // a FIFO opened for writing with no reader
      return PlatPath::not_regular;
    default:
      return PlatPath::failed;
  }
}

// The parts still to walk, the next one last (so that a link's target goes
// in front of what followed the link by pushing it at the back).
using Parts = std::vector<std::string>;

// Splits text at "/" and puts its parts in front of those in parts, in
// order; "." and empty parts go.
void push_front_parts(Parts& parts, const std::string& text) {
  Parts found;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(at, slash - at);
    if (!part.empty() && part != ".") found.push_back(std::move(part));
    at = slash + 1;
  }
  // A plain loop: the library's move-iterator insert would leave a global
  // symbol of its own in a Debug build of the user-file library.
  while (!found.empty()) {
    parts.push_back(std::move(found.back()));
    found.pop_back();
  }
}

int open_root(bool absolute) {
  return ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int access_flags(unsigned flags) {
  if ((flags & PLAT_PATH_APPEND) != 0) return O_WRONLY | O_APPEND;
  if ((flags & PLAT_PATH_UPDATE) != 0) return O_RDWR;
  return O_RDONLY;
}

}  // namespace

PlatPath plat_path_open(const char* path, unsigned flags, unsigned mode, PlatFileHandle* file,
                        PlatPathSeen* seen) {
  *file = -1;
  if (seen != nullptr) *seen = PlatPathSeen{};
  if (path == nullptr || path[0] == '\0') {
    note(seen, "", ENOENT);
    return PlatPath::missing;
  }
  const std::string whole(path);
  // Only regular files are opened; a name that ends in "/" names a directory.
  if (whole.back() == '/') {
    note(seen, whole, EISDIR);
    return PlatPath::not_regular;
  }
  Descriptor dir(open_root(whole.front() == '/'));
  if (dir.get() < 0) {
    note(seen, whole.front() == '/' ? "/" : ".", errno);
    return from_errno(errno);
  }
  Parts parts;
  push_front_parts(parts, whole);
  if (parts.empty()) {
    note(seen, whole, EISDIR);
    return PlatPath::not_regular;
  }

  int links = 0;
  while (!parts.empty()) {
    const std::string part = parts.back();
    parts.pop_back();
    const bool last = parts.empty();

    struct stat named {};
    if (::fstatat(dir.get(), part.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      if (!(last && error == ENOENT && (flags & PLAT_PATH_CREATE) != 0)) {
        note(seen, part, error);
        return from_errno(error);
      }
    } else if (S_ISLNK(named.st_mode)) {
      // A file made new must be the name's own, never a link's target.
      if (last && (flags & PLAT_PATH_EXCLUSIVE) != 0) {
        note(seen, part, EEXIST);
        return PlatPath::exists;
      }
      struct stat holder {};
      if (::fstat(dir.get(), &holder) != 0) {
        note(seen, part, errno);
        return PlatPath::failed;
      }
      const bool others_write = (holder.st_mode & S_IWOTH) != 0;
      if (others_write && named.st_uid != ::geteuid() && named.st_uid != holder.st_uid) {
        note(seen, part, ELOOP);
        if (seen != nullptr) {
          seen->link_owner = static_cast<std::uint32_t>(named.st_uid);
          seen->dir_owner = static_cast<std::uint32_t>(holder.st_uid);
          seen->dir_mode = static_cast<std::uint32_t>(holder.st_mode & 07777);
        }
        return PlatPath::unsafe_link;
      }
      if (++links > kMaxLinks) {
        note(seen, part, ELOOP);
        return PlatPath::failed;
      }
      char target[4096];
      const ssize_t n = ::readlinkat(dir.get(), part.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
        note(seen, part, n < 0 ? errno : ENAMETOOLONG);
        return PlatPath::failed;
      }
      const std::string to(target, static_cast<std::size_t>(n));
      if (last && to.back() == '/') {
        note(seen, part, EISDIR);
        return PlatPath::not_regular;
      }
      // The target's parts are walked from where the link stands (or from
      // "/"), each under the same rule.
      if (to.front() == '/') {
        dir.reset(open_root(true));
        if (dir.get() < 0) {
          note(seen, "/", errno);
          return PlatPath::failed;
        }
      }
      push_front_parts(parts, to);
      if (parts.empty()) {  // a link to "/" as the last part: a directory
        note(seen, part, EISDIR);
        return PlatPath::not_regular;
      }
      continue;
    }

    if (!last) {
      // O_NOFOLLOW: a link put in the part's place since it was looked at is
      // opened as itself, and then fails as no directory.
      const int next = ::openat(dir.get(), part.c_str(),
                                O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        note(seen, part, errno);
        return errno == ENOTDIR && S_ISDIR(named.st_mode) ? PlatPath::unsafe_link
                                                            : from_errno(errno);
      }
      dir.reset(next);
      continue;
    }

    // The last part. Non-blocking, so that a FIFO cannot hold the open; it is
    // refused below by its type.
    int open_flags = access_flags(flags) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if ((flags & PLAT_PATH_CREATE) != 0) open_flags |= O_CREAT;
    if ((flags & PLAT_PATH_EXCLUSIVE) != 0) open_flags |= O_CREAT | O_EXCL;
    Descriptor opened(::openat(dir.get(), part.c_str(), open_flags, static_cast<mode_t>(mode)));
    if (opened.get() < 0) {
      note(seen, part, errno);
      return from_errno(errno);
    }
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0) {
      note(seen, part, errno);
      return PlatPath::failed;
    }
    if (!S_ISREG(info.st_mode)) {
      note(seen, part, 0);
      return PlatPath::not_regular;
    }
    const int status = ::fcntl(opened.get(), F_GETFL);
    if (status < 0 || ::fcntl(opened.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
      note(seen, part, errno);
      return PlatPath::failed;
    }
    *file = opened.release();
    return PlatPath::ok;
  }
  return PlatPath::failed;  // not reached: the last part returns
}

std::FILE* plat_path_stream(PlatFileHandle file, unsigned flags) {
  const int fd = static_cast<int>(file);
  const char* how = (flags & PLAT_PATH_APPEND) != 0   ? "ab"
                    : (flags & PLAT_PATH_UPDATE) != 0 ? "r+b"
                                                      : "rb";
  std::FILE* stream = ::fdopen(fd, how);
  if (stream == nullptr) ::close(fd);
  return stream;
}

void plat_path_close(PlatFileHandle file) {
  if (file >= 0) ::close(static_cast<int>(file));
}
