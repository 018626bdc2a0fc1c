# The eligible rows of a search: the indexed rows it may answer with.

# Below this share of the indexed rows, a search of eligible rows measures
# each of them rather than walk a graph whose rows are mostly not eligible;
# and below this many times the rows a walk measures (see eligible_method()).
eligible_exact_share <- 0.01
eligible_walk_cost <- 4

# NULL, or the eligible rows of an index of `n_ref` rows as ascending
# integers, from `eligible`: a logical vector of one flag a row, row
# numbers, or a big.matrix (or its descriptor) of one column whose nonzero
# values mark them, read a block at a time.
check_eligible <- function(eligible, n_ref) {
  if (is.null(eligible)) return(NULL)
  bm <- if (is.logical(eligible) || is.numeric(eligible)) NULL else attach_big(eligible, "eligible")
  rows <- if (!is.null(bm)) {
    if (nrow(bm) != n_ref || ncol(bm) != 1L) {
      abort("`eligible` as a big.matrix must have one column and a row for each of the ",
            n_ref, " indexed rows (it has ", nrow(bm), " x ", ncol(bm), ")")
    }
    starts <- seq.int(1L, n_ref, by = neighbour_block_values)
    unlist(lapply(starts, function(first) {
      block <- first:min(n_ref, first + neighbour_block_values - 1L)
      values <- bm[block, 1L]
      if (anyNA(values)) abort("`eligible` must not hold missing values")
      block[values != 0]
    }))
  } else if (is.logical(eligible)) {
    if (length(eligible) != n_ref || anyNA(eligible)) {
      abort("`eligible` as a logical vector must have a TRUE or FALSE for each of the ",
            n_ref, " indexed rows")
    }
    which(eligible)
  } else if (is.numeric(eligible) && !anyNA(eligible) && all(eligible == round(eligible)) &&
             all(eligible >= 1 & eligible <= n_ref)) {
    sort(unique(eligible))
  } else {
    abort("`eligible` must be a logical vector, row numbers of the index (from 1 to ", n_ref,
          ") or a big.matrix column")
  }
  if (length(rows) == 0L) abort("`eligible` holds no row")
  as.integer(rows)
}

# The method of a search of `eligible` rows (checked) given `method`: the
# graph when asked or, for "auto", when the index `record` (of one file or
# in shards) has one; but exact for a set of rows too small for a walk of
# queue `ef` (NULL: the default of `k`, or of one row for a `radius`
# search) to pay. Such a walk keeps only eligible rows, so it measures
# about `ef` rows for each eligible one it keeps: `ef` times the share of
# rows not eligible in all; below a few times that many eligible rows,
# measuring each of them costs less (and finds them all where the walk
# misses those of other clusters). `include_self` is refused, as the row
# itself need not be eligible.
eligible_method <- function(method, eligible, record, ef, k, radius, include_self) {
  if (include_self) abort("`include_self` cannot be combined with `eligible`")
  if (method == "forest") {
    abort("a search of eligible rows walks the search graph or measures every eligible row: ",
          "give `method` \"graph\" or \"exact\"")
  }
  if (!is_whole_number(ef)) ef <- default_ef(if (is.null(radius)) k else 1L)
  n <- as.double(length(eligible))
  if (n < eligible_exact_share * record$n_ref || n * n < eligible_walk_cost * ef * record$n_ref) {
    return("exact")
  }
  if (method == "auto") return(if (isTRUE(record$graph)) "graph" else "exact")
  method
}

# `k` (checked) once it is at most the `eligible` rows (NULL: every row),
# less the row itself in a self-search.
check_eligible_k <- function(k, eligible, self_search) {
  if (!is.null(eligible) && k > length(eligible) - self_search) {
    abort("`k` must be at most ", length(eligible) - self_search, ", the eligible rows",
          if (self_search) " less the row itself")
  }
  k
}
