# Neighbour lists handed on to other packages: uwot's precomputed neighbours
# (as_uwot_nn()) and the sparse kNN matrix for graph-based clustering
# (annoy_graph()). Results held in big.matrix outputs are read a block of
# rows at a time.

# The neighbour lists of a self-search result (from annoy_knn() or
# annoy_search() without a query), as R matrices or big.matrix outputs, with
# their shape: `n` rows, `k` columns, `with_self` when each row's own number
# is its first neighbour (as in a search that includes the row), and
# `others`, the columns of the other rows.
neighbour_lists <- function(nn, need_distance = TRUE) {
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

# Refuses distances that fall along a row or are negative (the inner products
# of a "dot" index), which `user` reads as distances.
check_growing_distances <- function(distance, user) {
  if (any(distance < 0) || any(distance[, -1] < distance[, -ncol(distance)])) {
    abort("`nn` has distances that fall along a row or are negative, as the inner ",
          "products of a \"dot\" index do; ", user, " needs distances that grow along each row")
  }
  invisible(distance)
}

# A result whose rows list themselves first also carries its two matrices
# as `idx` and `dist`, the names uwot's `nn_method` reads. Deprecated in
# 0.4.0 for as_uwot_nn(), uwot's one way in; the copies go in 0.5.0.
with_uwot_names <- function(result, include_self) {
  if (!include_self) return(result)
  result$idx <- result$index
  result$dist <- result$distance
  result
}

# Row ranges of the result read at a time, of `block_size` rows or, when that
# is NULL, of about `neighbour_block_values` values.
neighbour_row_blocks <- function(lists, block_size) {
  size <- block_size %||% neighbour_block_rows(lists$k)
  starts <- seq.int(1L, lists$n, by = size)
  lapply(starts, function(first) first:min(first + size - 1L, lists$n))
}

# Rows `rows` of the result as R matrices, checking that the neighbours are
# rows of the searched matrix and that a row lists itself only first (in a
# search that includes it); a row listing itself elsewhere comes from
# searching the indexed rows as a query, where an exact duplicate can come
# before the row itself.
read_neighbour_block <- function(lists, rows) {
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
#' uwot does not read a `big.matrix`: when the rows are one, give uwot no
#' rows, only the neighbours, as in `uwot::umap(NULL, nn_method =
#' as_uwot_nn(nn))` (`uwot::umap(x, nn_method = ...)` with `x` a
#' `big.matrix` fails with "Unknown input data format"). A result that
#' [annoy_knn()] found among `big.matrix` rows says so in a message.
#'
#' uwot reads the distances as distances: those of a `"dot"` index (inner
#' products, largest first) are refused. `"cosine"` reports 1 - cos and
#' `"correlation"` 1 - r, as uwot's own neighbour searches do.
#'
#' @param nn The result of [annoy_knn()] or of [annoy_search()] without a
#'   query: a list of `index` and `distance` matrices, or of the two
#'   `big.matrix` outputs they were written into.
#' @param block_size Rows handled as one block: read at a time from
#'   `big.matrix` outputs, between two progress reports. `NULL` reads about
#'   four million values at a time.
#' @param verbose Report progress (as messages, which [suppressMessages()]
#'   silences): the neighbours read, and for `annoy_graph()` the time of
#'   each step that follows (joining or sharing edges, the sparse matrix).
#' @return A list of `idx`, an integer matrix of 1-based row numbers, and
#'   `dist`, a double matrix of distances, with one row per indexed row.
#'   This is uwot's one way in: the copies `idx` and `dist` that results of
#'   `include_self = TRUE` also carry are deprecated and go in torvinex 0.5.0.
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
as_uwot_nn <- function(nn, block_size = NULL, verbose = FALSE) {
  block_size <- check_block_size(block_size)
  check_flag(verbose, "verbose")
  lists <- neighbour_lists(nn)
  reporter <- progress_reporter("Reading neighbours", lists$n, verbose)
  offset <- as.integer(!lists$with_self)
  columns <- offset + seq_len(lists$k)
  idx <- matrix(0L, lists$n, offset + lists$k)
  dist <- matrix(0, lists$n, offset + lists$k)
  for (rows in neighbour_row_blocks(lists, block_size)) {
    block <- read_neighbour_block(lists, rows)
    distance <- block$distance
    if (lists$with_self) distance[, 1] <- 0
    check_growing_distances(distance, "uwot")
    idx[rows, columns] <- block$index
    dist[rows, columns] <- distance
    if (!is.null(reporter)) reporter$update("rows", max(rows))
  }
  if (!is.null(reporter)) reporter$finish()
  if (offset == 1L) idx[, 1] <- seq_len(lists$n)
  if (identical(attr(nn, "rows"), "big.matrix")) {
    message(structure(class = c("torvinex_message", "message", "condition"), list(
      message = paste0("These neighbours were found among big.matrix rows, which uwot does not ",
                       "read (\"Unknown input data format\"): give uwot no rows, as in ",
                       "uwot::umap(NULL, nn_method = as_uwot_nn(nn))\n"),
      call = NULL)))
  }
  list(idx = idx, dist = dist)
}

#' Sparse kNN graph
#'
#' Turns the neighbours of every row, found by [annoy_knn()] or by
#' [annoy_search()] without a query, into a sparse `n` x `n` adjacency
#' matrix (a `Matrix::dgCMatrix`), the form graph-based clustering takes,
#' with edge weights chosen for what reads them.
#'
#' Row `i` holds an entry in the column of each neighbour of row `i`. A row
#' is not its own neighbour: a result that lists each row itself first
#' loses that column. Results written into `big.matrix` outputs are read a
#' block of rows at a time.
#'
#' @section Weights:
#' Clustering reads weights as strengths: the larger, the closer two rows
#' are taken to be. Distances are the opposite, so give community detection
#' a similarity or shared-neighbour graph, not `"distance"`.
#'
#' * `"distance"`: the distances of the result (the inner products for a
#'   `"dot"` index). Exact duplicates, rows at distance 0 from each other,
#'   stay stored entries of value 0. For methods that read lengths, such as
#'   shortest paths (`igraph::distances()`), not for clustering.
#' * `"binary"`: 1 for every edge; needs no distances.
#' * `"gaussian"`: the self-tuning Gaussian kernel
#'   \eqn{\exp(-d_{ij}^2 / (\sigma_i \sigma_j))}, where \eqn{\sigma_i} is the
#'   distance of row `i` to its `scale_neighbour`-th neighbour (by default its
#'   last), so dense and sparse regions get kernels of their own width. Two
#'   rows at distance 0 get 1; a row of scale 0 is joined with weight 0 to
#'   the rows at a positive distance.
#' * `"umap"`: UMAP's fuzzy memberships
#'   \eqn{\exp(-\max(0, d_{ij} - \rho_i) / \sigma_i)}, where \eqn{\rho_i} is
#'   the distance of row `i` to its nearest neighbour at a positive distance
#'   and \eqn{\sigma_i} is chosen so that the `k` memberships of the row sum
#'   to \eqn{\log_2(k + 1)}, as umap-learn does (for UMAP's `n_neighbors`
#'   of `k + 1`, the row itself included). `symmetric = "union"` then takes the fuzzy union
#'   \eqn{a + b - ab} of the two directions (the graph UMAP lays out) and
#'   `"mutual"` the product \eqn{ab}.
#' * `"snn_rank"`: the shared-nearest-neighbour weight of Xu and Su (2015),
#'   as scran's and bluster's `makeSNNGraph(type = "rank")`: every two rows
#'   that share a neighbour are joined with weight \eqn{k - r/2}, where
#'   \eqn{r} is the smallest sum of the two rows' ranks of a neighbour they
#'   share (each row is of rank 0 among its own neighbours, its nearest
#'   other row of rank 1), and 1e-6 when that is 0.
#' * `"snn_jaccard"`: as Seurat's shared-nearest-neighbour graph, every two
#'   rows that share a neighbour are joined with the Jaccard index of their
#'   neighbour sets, each set holding the row itself and its `k` neighbours.
#'   (Seurat then drops weights below 1/15: `Matrix::drop0(graph, 1/15)`.)
#'
#' The two shared-neighbour weightings are symmetric by construction and
#' join rows that need not be neighbours of each other, so `symmetric` must
#' be `"none"` or `"union"` for them (both give the same graph). Their
#' graphs hold more edges than the kNN graph: about `n * (k + 1)^2 / 2` at
#' most, and building them takes memory in proportion.
#'
#' @section Clustering:
#' `igraph::cluster_louvain()` and `igraph::cluster_leiden()` take an
#' undirected graph whose edge attribute `weight` they read as strengths:
#' `igraph::graph_from_adjacency_matrix(graph, mode = "undirected",
#' weighted = TRUE)` of a symmetric `"umap"`, `"gaussian"`, `"snn_rank"` or
#' `"snn_jaccard"` graph (for Leiden also `objective_function =
#' "modularity"`). `igraph::cluster_walktrap()` and
#' `igraph::cluster_infomap()` read weights as strengths too. bluster's
#' `clusterRows(x, NNGraphParam(...))` builds its own SNN graph from the
#' data; the graphs here give its rank and Jaccard weights from neighbours
#' already found, for the igraph calls above.
#'
#' @param nn The result of [annoy_knn()] or of [annoy_search()] without a
#'   query: a list of `index` and `distance` matrices, or of the two
#'   `big.matrix` outputs they were written into (`distance` may be missing
#'   for `weights = "binary"`, `"snn_rank"` and `"snn_jaccard"`).
#' @param symmetric `"none"` for the directed graph, row `i` to its
#'   neighbours; `"union"` for an edge both ways wherever either row lists
#'   the other; `"mutual"` for an edge both ways only where each row lists
#'   the other. An edge listed both ways takes the mean of the two values
#'   (for `"umap"`, their fuzzy union or product, see Weights).
#' @param weights What the entries hold: `"distance"`, `"binary"`,
#'   `"gaussian"`, `"umap"`, `"snn_rank"` or `"snn_jaccard"` (see Weights).
#' @param scale_neighbour For `weights = "gaussian"`: the neighbour whose
#'   distance is each row's scale, 1 for the nearest other row. `NULL` takes
#'   the last.
#' @param ... Not used: the arguments after `weights` are given by name.
#' @inheritParams as_uwot_nn
#' @return A `dgCMatrix` with one row and one column per indexed row.
#' @seealso [as_uwot_nn()] for uwot's neighbour lists.
#' @examples
#' x <- matrix(rnorm(3000), 300, 10)
#' nn <- annoy_knn(x, k = 10, n_trees = 10, seed = 1)
#' graph <- annoy_graph(nn, symmetric = "union", weights = "binary")
#' dim(graph)
#' Matrix::isSymmetric(graph)
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   similar <- annoy_graph(nn, symmetric = "union", weights = "umap")
#'   g <- igraph::graph_from_adjacency_matrix(similar, mode = "undirected",
#'                                            weighted = TRUE)
#'   table(igraph::membership(igraph::cluster_louvain(g)))
#' }
#' @export
annoy_graph <- function(nn, symmetric = "none", weights = "distance", ...,
                        scale_neighbour = NULL, block_size = NULL, verbose = FALSE) {
  take_old_arguments("annoy_graph")
  check_flag(verbose, "verbose")
  symmetric <- check_choice(symmetric, c("none", "union", "mutual"), "symmetric")
  weights <- check_choice(weights, knn_matrix_weights, "weights")
  block_size <- check_block_size(block_size)
  shared <- weights %in% c("snn_rank", "snn_jaccard")
  if (shared && symmetric == "mutual") {
    abort("`symmetric = \"mutual\"` does not apply to shared-neighbour weights, which join ",
          "every two rows that share a neighbour; use \"none\" or \"union\"")
  }
  lists <- neighbour_lists(nn, need_distance = weights %in% c("distance", "gaussian", "umap"))
  columns <- lists$others
  if (!is.null(scale_neighbour)) {
    if (weights != "gaussian") abort("`scale_neighbour` is only used with `weights = \"gaussian\"`")
    scale_neighbour <- check_count(scale_neighbour, "scale_neighbour")
    if (scale_neighbour > length(columns)) {
      abort("`scale_neighbour` must be at most ", length(columns), ", the neighbours per row")
    }
  }
  reporter <- progress_reporter("Reading neighbours", lists$n, verbose)
  edges <- knn_edges(lists, weights, block_size, scale_neighbour, reporter)
  if (!is.null(reporter)) reporter$finish()
  if (shared) {
    edges <- timed_step("Sharing neighbours", verbose,
                        shared_neighbour_edges(edges, lists$n, length(columns), weights))
  } else if (symmetric != "none" && length(edges$from) > 0) {
    combine <- if (weights != "umap") function(a, b) (a + b) / 2
               else if (symmetric == "union") function(a, b) a + b - a * b
               else function(a, b) a * b
    edges <- timed_step(paste0("Joining edges (", symmetric, ")"), verbose,
                        symmetrise_edges(edges$from, edges$to, edges$value,
                                         symmetric == "mutual", combine))
  }
  # sparseMatrix() keeps explicit zeros, the entries of exact duplicates.
  timed_step("Making the sparse matrix", verbose,
             Matrix::sparseMatrix(i = edges$from, j = edges$to, x = edges$value,
                                  dims = c(lists$n, lists$n)))
}

knn_matrix_weights <- c("distance", "binary", "gaussian", "umap", "snn_rank", "snn_jaccard")

# The directed kNN edges, read a block of rows at a time: `from`, `to`, the
# neighbour's `rank` in its row (1 for the nearest) and the `value` the
# weighting gives it before any symmetrisation; each block is reported to
# `reporter`, when given.
knn_edges <- function(lists, weights, block_size, scale_neighbour, reporter = NULL) {
  columns <- lists$others
  n_edges <- lists$n * length(columns)
  from <- integer(n_edges)
  to <- integer(n_edges)
  value <- rep(1, n_edges)
  rank <- integer(n_edges)
  scale <- if (weights == "gaussian") numeric(lists$n)
  done <- 0
  for (rows in neighbour_row_blocks(lists, block_size)) {
    block <- read_neighbour_block(lists, rows)
    span <- done + seq_len(length(rows) * length(columns))
    from[span] <- rep(rows, times = length(columns))
    to[span] <- block$index[, columns]
    rank[span] <- rep(seq_along(columns), each = length(rows))
    if (weights %in% c("distance", "gaussian", "umap")) {
      distance <- block$distance[, columns, drop = FALSE]
      if (weights != "distance") check_growing_distances(distance, paste0('`weights = "', weights, '"`'))
      value[span] <- switch(weights,
        distance = distance,
        gaussian = distance,
        umap = umap_memberships(distance))
      if (weights == "gaussian") {
        scale[rows] <- distance[, if (is.null(scale_neighbour)) ncol(distance) else scale_neighbour]
      }
    }
    done <- done + length(span)
    if (!is.null(reporter)) reporter$update("rows", max(rows))
  }
  if (weights == "gaussian") {
    value <- exp(-value^2 / (scale[from] * scale[to]))
    # 0 / 0: two rows at distance 0 whose scales are 0.
    value[is.nan(value)] <- 1
  }
  list(from = from, to = to, value = value, rank = rank)
}

# UMAP's fuzzy memberships of rows of distances to their neighbours (the rows
# themselves left out): exp(-max(0, d - rho) / sigma) with rho the nearest
# positive distance and sigma found by bisection so that the k memberships of
# a row sum to log2(k + 1), as umap-learn's smooth_knn_dist() does.
umap_memberships <- function(distance) {
  n_rows <- nrow(distance)
  positive <- distance
  positive[positive <= 0] <- Inf
  rho <- apply(positive, 1L, min)
  rho[!is.finite(rho)] <- 0
  target <- log2(ncol(distance) + 1)
  excess <- pmax(distance - rho, 0)
  low <- numeric(n_rows)
  high <- rep(Inf, n_rows)
  sigma <- rep(1, n_rows)
  open <- seq_len(n_rows)
  for (step in seq_len(64)) {
    if (!length(open)) break
    total <- rowSums(exp(-excess[open, , drop = FALSE] / sigma[open]))
    close <- abs(total - target) < 1e-5
    above <- total > target & !close
    below <- total < target & !close
    high[open[above]] <- sigma[open[above]]
    low[open[below]] <- sigma[open[below]]
    move <- open[!close]
    sigma[move] <- ifelse(is.finite(high[move]), (low[move] + high[move]) / 2, sigma[move] * 2)
    open <- move
  }
  # As umap-learn: no scale below a thousandth of the row's mean distance
  # (its distance 0 to itself included).
  sigma <- pmax(sigma, 1e-3 * rowSums(distance) / (ncol(distance) + 1))
  memberships <- exp(-excess / sigma)
  memberships[excess == 0] <- 1
  memberships
}

# The shared-nearest-neighbour graph of directed kNN edges over `n` rows with
# `k` neighbours each, both directions of every edge: "snn_rank" weighs two
# rows that share a neighbour by k - r/2 (r the smallest sum of their ranks
# of a shared one, each row of rank 0 among its own), at least 1e-6;
# "snn_jaccard" by the Jaccard index of their sets of k + 1.
shared_neighbour_edges <- function(edges, n, k, weights) {
  # Every row's set: itself (rank 0) and its neighbours, grouped by member.
  owner <- c(seq_len(n), edges$from)
  member <- c(seq_len(n), edges$to)
  rank <- c(integer(n), edges$rank)
  order <- order(member, method = "radix")
  owner <- owner[order]
  member <- member[order]
  rank <- rank[order]
  group_size <- tabulate(member, n)
  group_start <- cumsum(c(1L, group_size))[member]
  # Every two entries of a group: rows that share that member.
  left <- rep(seq_along(member), times = group_size[member])
  right <- sequence(group_size[member], from = group_start)
  pair <- owner[left] < owner[right]
  first <- owner[left][pair]
  second <- owner[right][pair]
  score <- rank[left][pair] + rank[right][pair]
  rm(left, right, pair)
  key <- (first - 1) * as.double(n) + second
  order <- order(key, score, method = "radix")
  key <- key[order]
  score <- score[order]
  runs <- rle(key)
  last <- cumsum(runs$lengths)
  head <- last - runs$lengths + 1L
  value <- if (weights == "snn_rank") {
    pmax(k - score[head] / 2, 1e-6)
  } else {
    runs$lengths / (2 * (k + 1) - runs$lengths)
  }
  first <- as.integer((runs$values - 1) %/% n + 1)
  second <- as.integer((runs$values - 1) %% n + 1)
  list(from = c(first, second), to = c(second, first), value = c(value, value))
}

# The edges of a directed graph (each listed at most once) in both
# directions: an edge wherever either end lists the other, or with `mutual`
# only where both do. An edge listed both ways takes combine(a, b) of its two
# values; one listed one way keeps its value (in a union).
symmetrise_edges <- function(from, to, value, mutual, combine) {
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
  combined <- both_value
  combined[twin] <- combine(both_value[twin], both_value[which(twin) + 1L])
  list(from = both_from[keep], to = both_to[keep], value = combined[keep])
}
