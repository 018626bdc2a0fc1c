# Neighbour lists handed on to other packages: uwot's precomputed neighbours
# and sparse kNN graphs for graph-based clustering. Results held in big.matrix
# outputs are read a block of rows at a time.

# Values read per block of a result held in big.matrix outputs, unless the
# caller gives the rows per block.
nn_block_values <- 2^22

# The neighbour lists of a self-search result (from annoy_knn() or
# annoy_search() without a query), as R matrices or big.matrix outputs, with
# their shape: `n` rows, `k` columns, `with_self` when each row's own number
# is its first neighbour (as in a search that includes the row), and
# `others`, the columns of the other rows.
nn_lists <- function(nn, need_distance = TRUE) {
  is_table <- function(m) is.matrix(m) || methods::is(m, "big.matrix")
  if (!is.list(nn) || !is_table(nn$index)) {
    abort("`nn` must be the result of annoy_knn() or annoy_search(): a list with an `index` ",
          "matrix and a `distance` matrix")
  }
  if (need_distance && is.null(nn$distance)) {
    abort("`nn` has no distances; search with `distance_out` as well as `index_out`")
  }
  if (need_distance && (!is_table(nn$distance) || !identical(dim(nn$distance), dim(nn$index)))) {
    abort("`nn$distance` must be a matrix of the shape of `nn$index` (", nrow(nn$index), " x ",
          ncol(nn$index), ")")
  }
  n <- nrow(nn$index)
  if (n < 1L || ncol(nn$index) < 1L) abort("`nn` must have at least one row and one neighbour")
  first <- nn$index[, 1]
  with_self <- !anyNA(first) && all(first == seq_len(n))
  k <- ncol(nn$index)
  list(index = nn$index, distance = if (need_distance) nn$distance, n = n, k = k,
       with_self = with_self, others = if (with_self) seq_len(k)[-1] else seq_len(k))
}

# Row ranges of the result read at a time, of `block_size` rows or, when that
# is NULL, of about `nn_block_values` values.
nn_row_blocks <- function(lists, block_size) {
  size <- if (is.null(block_size)) as.integer(max(1, nn_block_values %/% lists$k)) else block_size
  starts <- seq.int(1L, lists$n, by = size)
  lapply(starts, function(first) first:min(first + size - 1L, lists$n))
}

# Rows `rows` of the result as R matrices, checking that the neighbours are
# rows of the searched matrix and that a row lists itself only first (in a
# search that includes it); a row listing itself elsewhere comes from
# searching the indexed rows as a query, where an exact duplicate can come
# before the row itself.
read_nn_block <- function(lists, rows) {
  index <- lists$index[rows, , drop = FALSE]
  if (anyNA(index) || any(index < 1L) || any(index > lists$n)) {
    abort("`nn` names rows outside 1..", lists$n, "; its neighbours must be rows of the ",
          "matrix searched for its own neighbours (one result row per indexed row)")
  }
  own <- index[, lists$others, drop = FALSE] == rows
  if (any(own)) {
    abort("`nn` lists row ", rows[which(rowSums(own) > 0)[1]], " among its own neighbours ",
          "but not first; use a self-search (annoy_knn(), or annoy_search() without a query)")
  }
  list(index = index,
       distance = if (!is.null(lists$distance)) lists$distance[rows, , drop = FALSE])
}

#' Neighbours for uwot
#'
#' Turns the neighbours of every row, found by [annoy_knn()] or by
#' [annoy_search()] without a query, into the precomputed neighbours that
#' `uwot::umap()` and its relatives take as `nn_method`: a list of an `idx`
#' and a `dist` matrix in which each row lists itself first, at distance 0,
#' and then its neighbours.
#'
#' A result that leaves each row out gains a first column of the rows
#' themselves (so `k` neighbours become `k + 1` columns, and uwot's
#' `n_neighbors` is `k + 1`); one whose first column is already the row
#' numbers is taken as it is. Results written into `big.matrix` outputs are
#' read a block of rows at a time into the two matrices.
#'
#' uwot reads the distances as distances: those of a `"dot"` index (inner
#' products, largest first) are refused. `"cosine"` reports 1 - cos, as
#' uwot's own neighbour searches do.
#'
#' @param nn The result of [annoy_knn()] or of [annoy_search()] without a
#'   query: a list of `index` and `distance` matrices, or of the two
#'   `big.matrix` outputs they were written into.
#' @param block_size Rows read at a time. `NULL` reads about four million
#'   values at a time.
#' @return A list of `idx`, an integer matrix of 1-based row numbers, and
#'   `dist`, a double matrix of distances, with one row per indexed row.
#' @seealso [annoy_graph()] for a sparse kNN graph.
#' @examples
#' x <- matrix(rnorm(3000), 300, 10)
#' nn <- annoy_knn(x, k = 14, n_trees = 10, seed = 1)
#' uwot_nn <- as_uwot_nn(nn)
#' dim(uwot_nn$idx)
#' if (requireNamespace("uwot", quietly = TRUE)) {
#'   layout <- uwot::umap(x, nn_method = uwot_nn, n_epochs = 50)
#'   dim(layout)
#' }
#' @export
as_uwot_nn <- function(nn, block_size = NULL) {
  block_size <- check_block_size(block_size)
  lists <- nn_lists(nn)
  offset <- as.integer(!lists$with_self)
  columns <- offset + seq_len(lists$k)
  idx <- matrix(0L, lists$n, offset + lists$k)
  dist <- matrix(0, lists$n, offset + lists$k)
  for (rows in nn_row_blocks(lists, block_size)) {
    block <- read_nn_block(lists, rows)
    distance <- block$distance
    if (lists$with_self) distance[, 1] <- 0
    if (any(distance < 0) || any(distance[, -1] < distance[, -ncol(distance)])) {
      abort("`nn` has distances that fall along a row or are negative, as the inner ",
            "products of a \"dot\" index do; uwot needs distances that grow along each row")
    }
    idx[rows, columns] <- block$index
    dist[rows, columns] <- distance
  }
  if (offset == 1L) idx[, 1] <- seq_len(lists$n)
  list(idx = idx, dist = dist)
}

#' Sparse kNN graph
#'
#' Turns the neighbours of every row, found by [annoy_knn()] or by
#' [annoy_search()] without a query, into a sparse `n` x `n` adjacency
#' matrix (a `Matrix::dgCMatrix`), the form graph-based clustering takes
#' (for example `igraph::graph_from_adjacency_matrix()`, or a shared
#' nearest-neighbour graph built from it).
#'
#' Row `i` holds an entry in the column of each neighbour of row `i`. A row
#' is not its own neighbour: a result that lists each row itself first
#' loses that column. Exact duplicates, rows at distance 0 from each other,
#' stay stored entries of value 0 with `weights = "distance"`. Results
#' written into `big.matrix` outputs are read a block of rows at a time.
#'
#' @param nn The result of [annoy_knn()] or of [annoy_search()] without a
#'   query: a list of `index` and `distance` matrices, or of the two
#'   `big.matrix` outputs they were written into (`distance` may be missing
#'   for `weights = "binary"`).
#' @param symmetric `"none"` for the directed graph, row `i` to its
#'   neighbours; `"union"` for an edge both ways wherever either row lists
#'   the other; `"mutual"` for an edge both ways only where each row lists
#'   the other. An edge listed both ways takes the mean of the two values.
#' @param weights `"distance"` stores the distances of the result (the inner
#'   products for a `"dot"` index), `"binary"` stores 1 for every edge.
#' @inheritParams as_uwot_nn
#' @return A `dgCMatrix` with one row and one column per indexed row.
#' @seealso [as_uwot_nn()] for uwot's neighbour lists.
#' @examples
#' x <- matrix(rnorm(3000), 300, 10)
#' nn <- annoy_knn(x, k = 10, n_trees = 10, seed = 1)
#' graph <- annoy_graph(nn, symmetric = "union", weights = "binary")
#' dim(graph)
#' Matrix::isSymmetric(graph)
#' @export
annoy_graph <- function(nn, symmetric = "none", weights = "distance", block_size = NULL) {
  symmetric <- check_choice(symmetric, c("none", "union", "mutual"), "symmetric")
  weights <- check_choice(weights, c("distance", "binary"), "weights")
  block_size <- check_block_size(block_size)
  lists <- nn_lists(nn, need_distance = weights == "distance")
  columns <- lists$others
  n_edges <- lists$n * length(columns)
  from <- integer(n_edges)
  to <- integer(n_edges)
  value <- rep(1, n_edges)
  done <- 0
  for (rows in nn_row_blocks(lists, block_size)) {
    block <- read_nn_block(lists, rows)
    span <- done + seq_len(length(rows) * length(columns))
    from[span] <- rep(rows, times = length(columns))
    to[span] <- block$index[, columns]
    if (weights == "distance") value[span] <- block$distance[, columns]
    done <- done + length(span)
  }
  edges <- if (symmetric == "none" || n_edges == 0) {
    list(from = from, to = to, value = value)
  } else {
    symmetrise_edges(from, to, value, mutual = symmetric == "mutual")
  }
  # sparseMatrix() keeps explicit zeros, the entries of exact duplicates.
  Matrix::sparseMatrix(i = edges$from, j = edges$to, x = edges$value,
                       dims = c(lists$n, lists$n))
}

# The edges of a directed graph (each listed at most once) in both
# directions: an edge wherever either end lists the other, or with `mutual`
# only where both do, taking the mean value of an edge listed both ways.
symmetrise_edges <- function(from, to, value, mutual) {
  both_from <- c(from, to)
  both_to <- c(to, from)
  both_value <- c(value, value)
  order <- order(both_to, both_from, method = "radix")
  both_from <- both_from[order]
  both_to <- both_to[order]
  both_value <- both_value[order]
  # An edge listed both ways appears twice, next to itself.
  twin <- c(both_from[-1] == both_from[-length(both_from)] &
              both_to[-1] == both_to[-length(both_to)], FALSE)
  first <- c(TRUE, !twin[-length(twin)])
  keep <- first & (twin | !mutual)
  mean_value <- ifelse(twin, (both_value + c(both_value[-1], 0)) / 2, both_value)
  list(from = both_from[keep], to = both_to[keep], value = mean_value[keep])
}
