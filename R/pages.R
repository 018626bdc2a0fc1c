# Passes over data bigger than memory: the rows of a file-backed or shared
# big.matrix that a pass has read or written are given back to the kernel
# (their values stay in the file or segment, and are read back when touched
# again), so that the process keeps only the block it works on resident,
# where the mapping would otherwise keep every page it ever touched.

# Gives back the resident pages of rows `first`..`last` of `x` when it is a
# file-backed or shared big.matrix; anything else is left as it is.
release_rows <- function(x, first, last) {
  if (methods::is(x, "big.matrix") && (bigmemory::is.filebacked(x) || bigmemory::is.shared(x)) &&
      last >= first) {
    native_call(cpp_release_big_matrix_rows(address_of(x), first, last))
  }
  invisible(x)
}
