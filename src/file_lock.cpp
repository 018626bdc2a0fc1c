#include "file_lock.h"

#include "file_descriptor.h"
#include "torvinex.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace torvinex {
namespace {

constexpr const char* kLockTag = "torvinex_file_lock";

// Pause between two attempts to take a lock another process holds.
constexpr long kRetryNanoseconds = 10 * 1000 * 1000;

void pause_before_retry() {
  const struct timespec pause = {0, kRetryNanoseconds};
  nanosleep(&pause, nullptr);
}

}  // namespace

SEXP cpp_lock_file(std::string path, bool exclusive) {
  // flock() needs no write access, so readers can lock a file they may only
  // read. Only builds create the lock file: a reader of an index that no build
  // of this package has written goes without, and leaves nothing behind.
  const int flags = exclusive ? O_RDONLY | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC;
  FileDescriptor file(::open(path.c_str(), flags, 0666));
  if (!file.is_open()) {
    if (!exclusive) return R_NilValue;
    Rcpp::stop("cannot create the lock file %s: %s", path, std::strerror(errno));
  }
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(file.get(), operation) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      if (!exclusive) return R_NilValue;
      Rcpp::stop("cannot lock the lock file %s: %s", path, std::strerror(errno));
    }
    poll_user_interrupt();
    pause_before_retry();
  }
  // Closing the descriptor, and no explicit unlock, releases the lock: a
  // forked child closing its inherited copy leaves the parent's lock held.
  std::unique_ptr<FileDescriptor> held(new FileDescriptor(std::move(file)));
  Rcpp::XPtr<FileDescriptor> lock(held.get(), true, Rf_install(kLockTag), R_NilValue);
  held.release();  // the external pointer's finalizer owns it now
  return lock;
}

bool cpp_unlock_file(SEXP lock) {
  if (Rf_isNull(lock)) return false;
  if (TYPEOF(lock) != EXTPTRSXP || R_ExternalPtrTag(lock) != Rf_install(kLockTag)) {
    Rcpp::stop("`lock` is not a file lock");
  }
  Rcpp::XPtr<FileDescriptor> pointer(lock);
  if (pointer.get() == nullptr) return false;
  pointer.release();
  return true;
}

}  // namespace torvinex
