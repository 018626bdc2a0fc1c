# The radius search of annoy_search(): every indexed row within a distance
# of each row, as lists of one vector a row.

# annoy_search() with `radius`: through `handle` (or a handle of `record`
# opened for the call), the rows within `radius` of each `query` row (of
# each indexed row of `subset` when `query` is NULL, the row left out),
# among the `eligible` rows when given (checked, see check_eligible()), by
# walking the search graph or with `method = "exact"`, at most
# `max_neighbours` a row. The other arguments are annoy_search()'s, checked.
search_within <- function(record, handle, query, radius, method, max_neighbours, search_k, ef,
                          subset, eligible, prefault, block_size, n_threads, verbose) {
  max_neighbours <- check_radius_search(radius, record$metric, method, max_neighbours)
  if (is.null(handle)) handle <- local_handle(record, prefault, graph = method != "exact")
  record <- handle$index
  exact <- method == "exact" || (method == "auto" && !isTRUE(record$graph))
  if (!exact) walks_search_graph("graph", record, handle)
  n_query <- if (!is.null(query)) nrow(query) else if (is.null(subset)) record$n_ref else {
    length(subset)
  }
  search <- with_walk_settings(list(query = query, subset = subset, k = 1L, search_k = search_k,
                                    include_self = FALSE, exact = exact, radius = radius,
                                    eligible = eligible,
                                    max_neighbours = max_neighbours,
                                    block_size = block_size %||% if (exact) {
                                      block_rows$exact_search
                                    } else {
                                      block_rows$search
                                    },
                                    n_threads = n_threads),
                               !exact, ef)
  reporter <- progress_reporter("Searching", n_query, verbose)
  found <- search_rows(handle$pointer, search, 0L, n_query, 0L, reporter)
  if (!is.null(reporter)) reporter$finish()
  warn_capped(found$capped, n_query, max_neighbours)
  found[c("index", "distance")]
}

# `max_neighbours` checked (NULL for no cap), once `radius`, the index's
# `metric` and the search `method` make a radius search.
check_radius_search <- function(radius, metric, method, max_neighbours) {
  if (!is.numeric(radius) || length(radius) != 1L || is.na(radius) || !is.finite(radius) ||
      radius < 0) {
    abort("`radius` must be a distance: one finite number of at least 0")
  }
  if (metric == "dot") {
    abort("`radius` needs a distance, and the inner products of a \"dot\" index are none")
  }
  if (method == "forest") {
    abort("a radius search walks the search graph or measures every row: give `method` ",
          "\"graph\" or \"exact\"")
  }
  if (!is.null(max_neighbours)) max_neighbours <- check_count(max_neighbours, "max_neighbours")
  max_neighbours
}

# The warning that `capped` of the `n_query` rows had more than
# `max_neighbours` rows within the radius and were cut short (none when 0).
warn_capped <- function(capped, n_query, max_neighbours) {
  if (capped == 0L) return(invisible())
  warning(structure(class = c("torvinex_capped", "warning", "condition"), list(
    message = paste0(capped, " of the ", n_query, " rows have more than ",
                     "`max_neighbours` (", max_neighbours, ") indexed rows within `radius`: ",
                     "only their ", max_neighbours, " nearest are returned"),
    call = NULL)))
}

# The radius lists of `n_rows` rows found in several parts (several
# shards): `row`, `index` and `distance` hold every row found within the
# radius of row `row`, in any order. Each row's are sorted nearest first,
# ties by row, and cut to its `max_neighbours` nearest (NULL: all).
# Returns the lists and how many rows were cut.
merge_within <- function(row, index, distance, n_rows, max_neighbours) {
  ranked <- order(row, distance, index)
  sizes <- tabulate(row, n_rows)
  keep <- if (is.null(max_neighbours)) TRUE else sequence(sizes) <= max_neighbours
  rows <- factor(row[ranked][keep], levels = seq_len(n_rows))
  list(index = unname(split(index[ranked][keep], rows)),
       distance = unname(split(distance[ranked][keep], rows)),
       capped = if (is.null(max_neighbours)) 0L else sum(sizes > max_neighbours))
}
