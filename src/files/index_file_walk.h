// The walk over the nodes of an index file that checks, before the index
// library maps it, that every search of it stays inside the file and ends.
// The library trusts every count and node number it reads from a file, so a
// damaged file, one read with another metric or dimension, or a crafted one
// could make a search read outside the mapping or never end.
#ifndef TORVINEX_FILES_INDEX_FILE_WALK_H
#define TORVINEX_FILES_INDEX_FILE_WALK_H

#include "files/file_descriptor.h"
#include "forest/node_layout.h"

#include <cstddef>
#include <string>

namespace torvinex {

// What the library will find in a valid file.
struct IndexFileSummary {
  int n_items;  // the item count its roots give
  int n_trees;  // the number of roots a search starts from
};

// Checks the `size` bytes of the index file at `path`, open as `file`, as an
// index of `layout` and dimension `n_dim` that the library can load and
// search safely, and throws an error that says what is wrong otherwise:
// besides the tree's structure, every value must be finite, split planes
// must have unit length and items what the metric stores beside them.
IndexFileSummary walk_index_file(const std::string& path, const NodeLayout& layout, int n_dim,
                                 const FileDescriptor& file, size_t size);

}  // namespace torvinex

#endif  // TORVINEX_FILES_INDEX_FILE_WALK_H
