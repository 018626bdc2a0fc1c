/*
 * Opens, reads and closes files through an owner object, and turns system call failures into R
 * errors. The usual path is open_index_file(), which also fills in the file's status, followed by
 * read_index_file() at offsets within the size found there. An error thrown on the way still
 * closes the descriptor, through the owner's destructor.
 */
#include "file_descriptor.h"

#include <Rcpp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torvinex {

FileDescriptor::~FileDescriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool FileDescriptor::close() {
  // The member is cleared before the system call, so neither a second call nor the destructor
  // closes the same number again. Closing an object that holds nothing counts as success.
  const int descriptor = descriptor_;
  descriptor_ = -1;
  return descriptor < 0 || ::close(descriptor) == 0;
}

FileDescriptor open_index_file(const std::string& path, struct stat& status) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) {
    Rcpp::stop("cannot open the index file %s: %s", path, std::strerror(errno));
  }
  if (::fstat(file.get(), &status) != 0) {
    Rcpp::stop("cannot read the size of the index file %s: %s", path, std::strerror(errno));
  }
  if (S_ISDIR(status.st_mode)) Rcpp::stop("the index file %s is a directory", path);
  if (!S_ISREG(status.st_mode)) Rcpp::stop("the index file %s is not a regular file", path);
  return file;
}

void read_index_file(const FileDescriptor& file, const std::string& path, off_t offset,
                     size_t count, unsigned char* buffer) {
  // pread() may return fewer bytes than asked, so each turn continues after those already read:
  // with 100 wanted and 60 received, the next call asks for 40 at `offset` + 60.
  size_t done = 0;
  while (done < count) {
    const ssize_t got =
        ::pread(file.get(), buffer + done, count - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Rcpp::stop("cannot read the index file %s: %s", path, std::strerror(errno));
    if (got == 0) Rcpp::stop("the index file %s became shorter while it was read", path);
    done += static_cast<size_t>(got);
  }
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace torvinex
