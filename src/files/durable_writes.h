// The index file and its record on disk as a pair: durable writes, the
// commit that puts a new pair in place or leaves the old one, and the
// careful reading of records. R has neither fsync() nor a rename that says
// why it failed, so these live here.
#ifndef TORVINEX_FILES_DURABLE_WRITES_H
#define TORVINEX_FILES_DURABLE_WRITES_H

#include <string>
#include <vector>

namespace torvinex {

// Writes `text` to a new file at `path` (refusing one that exists or a
// symbolic link), checking every write, then syncs and closes it, checking
// both: the file is whole on disk or an error is raised.
void write_new_file(const std::string& path, const std::string& text);

// Renames the complete file `from` over `to`, giving it the mode of the file
// it replaces, and makes both the file and the rename durable.
void replace_file(const std::string& from, const std::string& to);

// Puts a built index and its record in place as a pair. Both temporary files
// (in the directory of the index) are given the modes of the files they
// replace and synced; the record is renamed into place first, then the
// index, and the directory is synced. Should the index's rename fail, the old
// record comes back from `backup` (a link to it, or a copy), so the old pair
// is kept and an error raised. A process that dies between the two renames
// leaves the new record beside the old index and the new index at
// `index_temp`, which the next open puts in place.
void commit_index(const std::string& index_temp, const std::string& record_temp,
                  const std::string& index_path, const std::string& record_path,
                  const std::string& backup);

// The bytes of the record at `path`, refusing anything but a regular file
// (a FIFO would block the read, a device never end it) and one larger than
// `max_bytes`.
std::vector<unsigned char> read_record_file(const std::string& path, double max_bytes);

// Whether a process of this id runs on this machine.
bool process_alive(int pid);

}  // namespace torvinex

#endif  // TORVINEX_FILES_DURABLE_WRITES_H
