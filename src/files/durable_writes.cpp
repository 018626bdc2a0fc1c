// Durable writes of the index file and its record.
#include "files/durable_writes.h"

#include "engine/failure.h"
#include "files/file_descriptor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace torvinex {
namespace {

// Makes files survive a crash: contents are synced before a rename gives them their final name,
// and the directory is synced afterwards so that the new name lasts too. replace_file() does this
// for one file and commit_index() for an index with its record, keeping a second name for the old
// record until both renames are synced. Records are read back under a size limit. Failures are
// raised through fail() with the text errno gives, so it has to be read before another call
// changes errno.
std::string error_text() { return std::strerror(errno); }

// Syncs the file or directory at `path`. A file system that cannot sync a
// directory (EINVAL) has nothing to make durable there.
void sync_path(const std::string& path, bool directory) {
  // O_NOFOLLOW makes a symbolic link fail the open, so what is synced is the file a rename will
  // move and not a link's target. Reading access is enough for fsync().
  const int flags = O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : O_NOFOLLOW);
  FileDescriptor file(::open(path.c_str(), flags));
  if (!file.is_open()) fail("cannot open %s to sync it: %s", path, error_text());
  if (::fsync(file.get()) != 0 && !(directory && errno == EINVAL)) {
    fail("cannot sync %s to disk: %s", path, error_text());
  }
}

// Gives `file` the permission bits of `like`, when `like` exists.
void copy_mode(const std::string& like, const std::string& file) {
  struct stat status;
  if (::stat(like.c_str(), &status) != 0) return;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes
  // 0644.
  if (::chmod(file.c_str(), status.st_mode & 07777) != 0) {
    fail("cannot give %s the mode of %s: %s", file, like, error_text());
  }
}

// A second name for the file at `path`, made at `backup`: a hard link, or a
// copy where the file system has no links.
void keep_copy(const std::string& path, const std::string& backup) {
  // A link needs no data copied, and it keeps the old contents reachable when a rename later takes
  // over `path`. Any failure to link, not only missing support, leads to the copy below.
  if (::link(path.c_str(), backup.c_str()) == 0) return;
  struct stat status;
  const FileDescriptor source = open_index_file(path, status);
  std::vector<unsigned char> bytes(static_cast<size_t>(status.st_size));
  read_index_file(source, path, 0, bytes.size(), bytes.data());
  write_new_file(backup, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

void write_new_file(const std::string& path, const std::string& text) {
  FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  // O_EXCL makes an existing name fail here, so no earlier file is overwritten.
  if (!file.is_open()) fail("cannot create %s: %s", path, error_text());
  if (!write_all(file.get(), text.data(), text.size())) {
    fail("cannot write %s: %s", path, error_text());
  }
  if (::fsync(file.get()) != 0) fail("cannot sync %s to disk: %s", path, error_text());
  // Closed by hand because the destructor ignores the result of close(), which can be the first to
  // report a failed write.
  if (!file.close()) fail("cannot close %s: %s", path, error_text());
}

void replace_file(const std::string& from, const std::string& to) {
  copy_mode(to, from);
  sync_path(from, false);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    fail("cannot rename %s to %s: %s", from, to, error_text());
  }
  sync_path(directory_of(to), true);
}

void commit_index(const std::string& index_temp, const std::string& record_temp,
                  const std::string& index_path, const std::string& record_path,
                  const std::string& backup) {
  // The modes are set before the syncs, so that each fsync() covers the mode along with the
  // contents.
  copy_mode(index_path, index_temp);
  copy_mode(record_path, record_temp);
  sync_path(index_temp, false);
  sync_path(record_temp, false);
  struct stat status;
  // lstat() reports a symbolic link as itself, so a link at the record's path is refused below
  // instead of being replaced by the rename.
  const bool had_record = ::lstat(record_path.c_str(), &status) == 0;
  if (had_record && !S_ISREG(status.st_mode)) {
    fail("could not put the index record in place at %s: it is not a regular file; the "
               "old index is unchanged",
               record_path);
  }
  // The backup's name is made durable before the record's rename, which takes the old record's own
  // name away.
  if (had_record) {
    keep_copy(record_path, backup);
    sync_path(directory_of(backup), true);
  }
  if (::rename(record_temp.c_str(), record_path.c_str()) != 0) {
    fail("could not put the index record in place at %s: %s; the old index and its "
               "record are unchanged",
               record_path, error_text());
  }
  if (::rename(index_temp.c_str(), index_path.c_str()) != 0) {
    // The text is saved now because the restoring calls below may overwrite errno, and both errors
    // can be needed in one message.
    const std::string failure = error_text();
    // With no earlier record, going back means removing the new one, so that it does not stay
    // beside an index it does not describe.
    const bool restored = had_record ? ::rename(backup.c_str(), record_path.c_str()) == 0
                                     : ::unlink(record_path.c_str()) == 0;
    if (!restored) {
      fail("could not move the new index into place at %s (%s), nor restore its old "
                 "record (%s); rebuild the index with annoy_build()",
                 index_path, failure, error_text());
    }
    // Makes the restored state durable before the error reports the old pair as unchanged.
    sync_path(directory_of(index_path), true);
    fail("could not move the new index into place at %s: %s; the old index and its "
               "record are unchanged",
               index_path, failure);
  }
  sync_path(directory_of(index_path), true);
  // Removed only after the directory sync, so the old record stays available until the new names
  // are on disk.
  if (had_record) ::unlink(backup.c_str());
}

std::vector<unsigned char> read_record_file(const std::string& path, double max_bytes) {
  const OpenedFile opened = open_regular_file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  switch (opened.result) {
    case OpenResult::kCannotOpen:
      fail("cannot open the index record %s: %s", path, std::strerror(opened.error));
    case OpenResult::kCannotStat:
      fail("cannot read the size of the index record %s: %s", path,
           std::strerror(opened.error));
    case OpenResult::kDirectory:
    case OpenResult::kNotRegular:
      fail("the index record %s is not a regular file", path);
    case OpenResult::kOpened:
      break;
  }
  const FileDescriptor& file = opened.file;
  const struct stat& status = opened.status;
  // Checked before the buffer is allocated, so an oversized file costs no memory. A file of
  // exactly `max_bytes` is accepted.
  if (static_cast<double>(status.st_size) > max_bytes) {
    fail("the index record %s has %.0f bytes, more than a record ever has (%.0f)", path,
               static_cast<double>(status.st_size), max_bytes);
  }
  std::vector<unsigned char> bytes(static_cast<size_t>(status.st_size));
  read_index_file(file, path, 0, bytes.size(), bytes.data());
  return bytes;
}

bool process_alive(int pid) {
  // kill() takes 0 and negative ids as process groups or as every process, so they would not test
  // a single process.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks the target. EPERM means the process exists but may
  // not be signalled by this user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace torvinex
