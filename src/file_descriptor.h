// Open file descriptors owned by one object each, and the reading of index
// files that the fingerprint and the structural check share.
#ifndef TORVINEX_FILE_DESCRIPTOR_H
#define TORVINEX_FILE_DESCRIPTOR_H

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

// The directory that holds `path`: "." for a bare name, "/" for a file at the root.
std::string directory_of(const std::string& path);

// Opens the index file at `path` for reading and describes it in `status`,
// refusing a path that cannot be opened or is not a regular file.
FileDescriptor open_index_file(const std::string& path, struct stat& status);

// Reads `count` bytes at `offset` of the index file open as `file` into
// `buffer`, refusing a file that has become shorter since its size was read.
void read_index_file(const FileDescriptor& file, const std::string& path, off_t offset,
                     size_t count, unsigned char* buffer);

}  // namespace torvinex

#endif  // TORVINEX_FILE_DESCRIPTOR_H
