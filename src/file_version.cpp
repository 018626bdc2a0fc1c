/*
 * Takes from a stat() result the fields that tell file versions apart, compares them, and decides
 * whether a file has been unchanged long enough for a check of it to be remembered.
 */
#include "file_version.h"

namespace torvinex {
namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

constexpr time_t kSettledSeconds = 2;

}  // namespace

FileVersion FileVersion::of(const struct stat& status) {
  FileVersion version;
  version.device = status.st_dev;
  version.inode = status.st_ino;
  version.size = status.st_size;
  version.modified = status.st_mtim;
  version.changed = status.st_ctim;
  return version;
}

bool FileVersion::operator==(const FileVersion& other) const {
  return same_file(other) && size == other.size && same_time(modified, other.modified) &&
         same_time(changed, other.changed);
}

bool has_settled(const struct stat& status, time_t check_began) {
  return status.st_ctim.tv_sec + kSettledSeconds < check_began;
}

}  // namespace torvinex
