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
