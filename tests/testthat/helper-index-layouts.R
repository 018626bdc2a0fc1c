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
