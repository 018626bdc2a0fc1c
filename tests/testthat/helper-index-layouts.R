# The layouts an index's searches must agree across: one file, and shards
# of the same rows (the rows of a 90-row index fall in shards of 90, 45 and
# 30).
index_layouts <- list("one file" = NULL, "1 shard" = 1L, "2 shards" = 2L, "3 shards" = 3L)

# An index of `x` in `shards` (NULL: one file), built with the further
# arguments of annoy_build(), its files removed when the calling test ends.
local_layout_index <- function(x, shards, ..., envir = parent.frame()) {
  path <- if (is.null(shards)) local_index_path(envir) else local_shards_path(envir)
  annoy_build(x, path, shards = shards, ...)
}

# The files of an index in either layout, as full paths: an index file with
# its companions beside it, or a manifest with everything in its shard
# folder.
layout_files <- function(index) {
  dir <- normalizePath(dirname(index$path))
  files <- list.files(dir, all.files = TRUE, no.. = TRUE, recursive = TRUE)
  file.path(dir, files[startsWith(files, basename(index$path))])
}

# The index files that hold an index's items: its one file, or each shard's.
item_files <- function(index) {
  if (inherits(index, "annoy_sharded_index")) index$shards$file else index$path
}
