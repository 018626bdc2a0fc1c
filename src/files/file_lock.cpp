// Advisory locks on the lock file beside an index.
#include "files/file_lock.h"

#include "engine/failure.h"
#include "engine/interrupt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace torvinex {
namespace {

// Pause between two attempts to take a lock another process holds.
constexpr long kRetryNanoseconds = 10 * 1000 * 1000;

void pause_before_retry() {
  const struct timespec pause = {0, kRetryNanoseconds};
  nanosleep(&pause, nullptr);
}

// Whether `path` still names the file open as `file`.
bool names_file(const std::string& path, const FileDescriptor& file) {
  struct stat named;
  struct stat held;
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(file.get(), &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Opens the lock file, or returns a closed descriptor for a reader that goes
// without. O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
FileDescriptor open_lock_file(const std::string& path, bool exclusive) {
  // flock() needs no write access, so readers can lock a file they may only
  // read. Only builds create the lock file: a reader of an index that no build
  // of this package has written goes without, and leaves nothing behind.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (exclusive ? O_CREAT : 0);
  OpenedFile opened = open_regular_file(path, flags, 0666);
  switch (opened.result) {
    case OpenResult::kCannotOpen:
      if (opened.error == ELOOP) {
        fail("the lock file %s is a symbolic link, which is never followed; remove it", path);
      }
      if (!exclusive) return std::move(opened.file);
      fail("cannot create the lock file %s: %s", path, std::strerror(opened.error));
    case OpenResult::kCannotStat:
      fail("cannot read the lock file %s: %s", path, std::strerror(opened.error));
    case OpenResult::kDirectory:
    case OpenResult::kNotRegular:
      fail("the lock file %s is not a regular file; remove it", path);
    case OpenResult::kOpened:
      break;
  }
  return std::move(opened.file);
}

}  // namespace

std::unique_ptr<FileDescriptor> lock_file(const std::string& path, bool exclusive,
                                          const std::function<void()>& on_busy) {
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  bool waited = false;
  for (;;) {
    FileDescriptor file = open_lock_file(path, exclusive);
    if (!file.is_open()) return nullptr;
    while (::flock(file.get(), operation) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        if (!exclusive) return nullptr;
        fail("cannot lock the lock file %s: %s", path, std::strerror(errno));
      }
      poll_user_interrupt();
      if (on_busy && !waited) on_busy();
      waited = true;
      pause_before_retry();
    }
    // The holder before this process may have removed the file (a build that
    // left no index): locking that file guards nothing, so take the path anew.
    if (!names_file(path, file)) continue;
    // Closing the descriptor, and no explicit unlock, releases the lock: a
    // forked child closing its inherited copy leaves the parent's lock held.
    return std::unique_ptr<FileDescriptor>(new FileDescriptor(std::move(file)));
  }
}

void remove_lock_file(const std::string& path, const FileDescriptor& held) {
  if (names_file(path, held)) ::unlink(path.c_str());
}

}  // namespace torvinex
