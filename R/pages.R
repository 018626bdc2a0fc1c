# Passes over data bigger than memory: the pages of a file-backed or shared
# big.matrix that a pass has read or written are given back to the kernel
# after each block (their values stay in the file or segment, and are read
# back when touched again), so that the process keeps only the block it
# works on resident, where the mapping would otherwise keep every page it
# ever touched.

# Gives back the resident pages of the storage of `x` (all of it: the
# kernel maps pages beyond the rows a block touched) when it is a
# file-backed or shared big.matrix; anything else is left as it is.
release_pages <- function(x) {
  if (methods::is(x, "big.matrix") && (bigmemory::is.filebacked(x) || bigmemory::is.shared(x))) {
    native_call(cpp_release_big_matrix_pages(address_of(x)))
  }
  invisible(x)
}

# Whether a memory budget holds in this process (hold_heap_budget()): only
# then do the steps of a job give back what they freed (release_heap()), as
# a full garbage collection takes a tenth of a second or more in a large
# session, which every small build or search would otherwise pay.
heap_budget <- new.env(parent = emptyenv())
heap_budget$held <- FALSE

# From now on, in this process, memory freed goes back to the kernel at once
# (the allocator's trim threshold fixed low) and release_heap() gives back
# what each step of a job leaves.
hold_heap_budget <- function() {
  cpp_trim_heap_on_free()
  heap_budget$held <- TRUE
  invisible()
}

# Gives the memory that finished work freed back to the kernel: R's garbage,
# then the free memory the C library's allocator keeps (that of a build's
# threads above all), so that one step of a job with a memory budget (a
# shard's build, a pass of searches) does not leave its peak resident for
# the next.
release_heap <- function() {
  if (!heap_budget$held) return(invisible())
  invisible(gc(verbose = FALSE))
  cpp_release_free_heap()
  invisible()
}

# Bytes of pages mapped by reads between two page releases in
# released_rows().
released_read_bytes <- 2^22

# Rows `rows` of the big.matrix (or FBM) `x` as a double matrix, read a few
# columns at a time and the pages of each read given back before the next:
# the kernel maps pages around every one a read touches (64 KB), so the rows
# of a wide matrix, or rows scattered over a long one, read at once would map
# far more than their values. A read takes as many columns as map about
# `released_read_bytes`, counting 64 KB for each row in a column, or the
# column's span of the rows, whichever is less.
released_rows <- function(x, rows) {
  span <- (max(rows) - min(rows) + 1) * row_bytes_of(x) / ncol(x) + 2^17
  per_column <- min(length(rows) * 2^16, span)
  columns <- max(1L, as.integer(released_read_bytes %/% per_column))
  values <- matrix(0, length(rows), ncol(x))
  for (first in seq(1L, ncol(x), by = columns)) {
    cols <- first:min(first + columns - 1L, ncol(x))
    values[, cols] <- x[rows, cols, drop = FALSE]
    release_pages(x)
  }
  values
}

# The values of the big.matrix `x` as an R matrix, read `block_rows` rows at
# a time and the pages and garbage of each read given back before the next,
# so that no more than the matrix returned and one block are resident.
released_matrix <- function(x, block_rows) {
  values <- matrix(methods::as(0, typeof(x[1L, 1L])), nrow(x), ncol(x))
  for (first in seq(1L, nrow(x), by = block_rows)) {
    rows <- first:min(first + block_rows - 1L, nrow(x))
    values[rows, ] <- x[rows, , drop = FALSE]
    release_pages(x)
    release_heap()
  }
  values
}
