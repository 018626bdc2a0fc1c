// Advisory locks (flock) on the lock file beside an index, which serialise
// the builds of one path and let readers see its file and record as a pair.
#ifndef TORVINEX_FILES_FILE_LOCK_H
#define TORVINEX_FILES_FILE_LOCK_H

#include "files/file_descriptor.h"

#include <functional>
#include <memory>
#include <string>

namespace torvinex {

// Locks the file at `path` (created when missing), shared or exclusive,
// waiting while another process holds a conflicting lock and answering
// interrupts meanwhile. Only a regular file is locked: a symbolic link (never
// followed, so a dangling one cannot create a file elsewhere), a FIFO or a
// device is refused. A lock file removed or replaced while this process
// waited for it is opened again, so the lock held is always the one on the
// file the path names. The lock is held until the descriptor returned is
// closed. A shared lock whose file is missing or cannot be opened or locked
// (a read-only directory, a file system without locks) is skipped: nullptr
// is returned. `on_busy`, when given, is called on the calling thread once,
// the first time the lock is found held, before the wait begins.
std::unique_ptr<FileDescriptor> lock_file(const std::string& path, bool exclusive,
                                          const std::function<void()>& on_busy = nullptr);

// Removes the lock file at `path` when the path still names the file held
// open as `held`: a process waiting for it then opens the path anew.
void remove_lock_file(const std::string& path, const FileDescriptor& held);

}  // namespace torvinex

#endif  // TORVINEX_FILES_FILE_LOCK_H
