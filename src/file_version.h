// One version of a file: what a stat() of it tells apart. The checks of an
// index file (its structure, its checksum) are remembered per version, and a
// handle compares the version it loaded with the file before each search.
#ifndef TORVINEX_FILE_VERSION_H
#define TORVINEX_FILE_VERSION_H

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <deque>
#include <mutex>

namespace torvinex {

// The change time is part of a version because no one can set it: a file
// written in place and given back its modification time still looks changed.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {0, 0};
  struct timespec changed = {0, 0};

  static FileVersion of(const struct stat& status);
  bool operator==(const FileVersion& other) const;
  bool operator!=(const FileVersion& other) const { return !(*this == other); }
  bool same_file(const FileVersion& other) const {
    return device == other.device && inode == other.inode;
  }
};

// A file changed in place keeps its size and time stamps when the change
// lands within the same tick of the file system's clock (2 s on some file
// systems), so only a file left unchanged at least that long before a check
// began may have the check's result remembered.
bool has_settled(const struct stat& status, time_t check_began);

// The results of a check for the latest few hundred keys (file versions with
// whatever else the check depends on) that passed it in this process.
template <typename Key, typename Result>
class RememberedChecks {
 public:
  bool find(const Key& key, Result& result) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.key == key) {
        result = entry.result;
        return true;
      }
    }
    return false;
  }

  void add(const Key& key, const Result& result) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (entries_.size() == kCapacity) entries_.pop_front();
    entries_.push_back(Entry{key, result});
  }

 private:
  struct Entry {
    Key key;
    Result result;
  };
  static constexpr size_t kCapacity = 256;
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

}  // namespace torvinex

#endif  // TORVINEX_FILE_VERSION_H
