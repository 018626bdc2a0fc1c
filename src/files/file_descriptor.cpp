// Owned descriptors, and the open and read of index files.
#include "files/file_descriptor.h"

#include "engine/failure.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torvinex {

// Holds the low-level calls behind the opening and reading of files: a descriptor owned by one
// object, an open that accepts only regular files, and loops that finish partial transfers.
// open_regular_file() reports its outcome as a value, and open_index_file() turns that into errors
// worded for the index file, then hands the descriptor to its caller for read_index_file().
FileDescriptor::~FileDescriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool FileDescriptor::close() {
  const int descriptor = descriptor_;
  // Cleared before closing, even if close() fails, so the destructor cannot close the same number
  // again after it has been reused for another file.
  descriptor_ = -1;
  return descriptor < 0 || ::close(descriptor) == 0;
}

OpenedFile open_regular_file(const std::string& path, int flags, mode_t mode) {
  OpenedFile opened{FileDescriptor(::open(path.c_str(), flags, mode)), {}, OpenResult::kOpened, 0};
  if (!opened.file.is_open()) {
    // Saved at once, since later calls may change errno before the caller builds its message.
    opened.error = errno;
    opened.result = OpenResult::kCannotOpen;
  } else if (::fstat(opened.file.get(), &opened.status) != 0) {
    opened.error = errno;
    opened.result = OpenResult::kCannotStat;
  } else if (S_ISDIR(opened.status.st_mode)) {
    opened.result = OpenResult::kDirectory;
  } else if (!S_ISREG(opened.status.st_mode)) {
    opened.result = OpenResult::kNotRegular;
  }
  if (opened.result != OpenResult::kOpened) opened.file.close();
  return opened;
}

bool write_all(int descriptor, const void* data, size_t count) {
  const char* bytes = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t written = ::write(descriptor, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    // After 4 of 10 bytes are written, the next call starts 4 bytes further on and asks for the
    // remaining 6.
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

void check_index_file_type(const std::string& path, OpenResult result) {
  if (result == OpenResult::kDirectory) fail("the index file %s is a directory", path);
  if (result == OpenResult::kNotRegular) fail("the index file %s is not a regular file", path);
}

FileDescriptor open_index_file(const std::string& path, struct stat& status) {
  OpenedFile opened = open_regular_file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  switch (opened.result) {
    case OpenResult::kCannotOpen:
      fail("cannot open the index file %s: %s", path, std::strerror(opened.error));
    case OpenResult::kCannotStat:
      fail("cannot read the size of the index file %s: %s", path, std::strerror(opened.error));
    default:
      // Returns without an error for kOpened, the one result that reaches the code below.
      check_index_file_type(path, opened.result);
  }
  status = opened.status;
  return std::move(opened.file);
}

void read_index_file(const FileDescriptor& file, const std::string& path, off_t offset,
                     size_t count, unsigned char* buffer) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got =
        ::pread(file.get(), buffer + done, count - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("cannot read the index file %s: %s", path, std::strerror(errno));
    // End of file before `count` bytes has to be an error, or the loop would never end.
    if (got == 0) fail("the index file %s became shorter while it was read", path);
    done += static_cast<size_t>(got);
  }
}

std::string file_kind(const std::string& path, bool follow_links) {
  struct stat status;
  const int found = follow_links ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
  // Any failure counts as missing, including a directory that may not be searched and, when links
  // are followed, a dangling link.
  if (found != 0) return "missing";
  if (S_ISREG(status.st_mode)) return "regular";
  if (S_ISDIR(status.st_mode)) return "directory";
  if (S_ISLNK(status.st_mode)) return "link";
  return "other";
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "data/x" the slash is at 4, which gives "data". At position 0 the substring would be
  // empty, hence the separate case.
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace torvinex
