// Open file descriptors owned by one object each, and the reading of index
// files that the fingerprint and the structural check share.
#ifndef TORVINEX_FILES_FILE_DESCRIPTOR_H
#define TORVINEX_FILES_FILE_DESCRIPTOR_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include <string>

namespace torvinex {

// Closes the descriptor it holds when destroyed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.descriptor_) {
    other.descriptor_ = -1;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&&) = delete;

  int get() const { return descriptor_; }
  bool is_open() const { return descriptor_ >= 0; }
  // Closes the descriptor now; false when close() reports an error (for a
  // file written, a write that failed late).
  bool close();

 private:
  int descriptor_;
};

// How open_regular_file() ended: the file open, or why not.
enum class OpenResult { kOpened, kCannotOpen, kCannotStat, kDirectory, kNotRegular };

// A file opened by open_regular_file(): `file` is open, and `status` read
// from it, only when `result` is kOpened; `error` is the errno of a failed
// open() or fstat().
struct OpenedFile {
  FileDescriptor file;
  struct stat status;
  OpenResult result;
  int error;
};

// The one open of a regular file: opens `path` with `flags` (and `mode`,
// when it creates the file), reads its status through the descriptor, and
// keeps it open only when it is a regular file. Callers give O_NONBLOCK so
// that a FIFO does not wait for a writer.
OpenedFile open_regular_file(const std::string& path, int flags, mode_t mode = 0);

// Writes `count` bytes of `data` to `descriptor`, resuming interrupted and
// partial writes; false, with errno set, at the first write that fails.
bool write_all(int descriptor, const void* data, size_t count);

// What is at `path`: "missing", "regular", "directory", "link" (a symbolic
// link, when `follow_links` is false) or "other" (a FIFO, a socket, a
// device), read by stat() or lstat() without opening it, so that nothing
// waits for a FIFO's writer.
std::string file_kind(const std::string& path, bool follow_links);

// The directory that holds `path`: "." for a bare name, "/" for a file at the root.
std::string directory_of(const std::string& path);

// Refuses, with the index file's texts, an open that found a directory or
// another file that is not regular.
void check_index_file_type(const std::string& path, OpenResult result);

// Opens the index file at `path` for reading and describes it in `status`,
// refusing a path that cannot be opened or is not a regular file.
FileDescriptor open_index_file(const std::string& path, struct stat& status);

// Reads `count` bytes at `offset` of the index file open as `file` into
// `buffer`, refusing a file that has become shorter since its size was read.
void read_index_file(const FileDescriptor& file, const std::string& path, off_t offset,
                     size_t count, unsigned char* buffer);

}  // namespace torvinex

#endif  // TORVINEX_FILES_FILE_DESCRIPTOR_H
