# The Bioconductor hand-off: TorvinexParam(), a BiocNeighborParam of
# BiocNeighbors 1.x, and the index class its buildIndex() makes, with the
# methods of buildIndex(), findKNN(), queryKNN(), findNeighbors() and
# queryNeighbors() that search with torvinex, so that scran, scater and
# bluster take `BNPARAM = TorvinexParam()` as they take BiocNeighbors' own.
# BiocNeighbors is suggested, not imported, and not loaded by torvinex: the
# classes and methods are defined once BiocNeighbors 1.x is loaded (at
# torvinex's load if it already is, else as it loads, or at the first
# TorvinexParam()), so that a session that never uses it does not pay for it.

#' Neighbour searches for Bioconductor
#'
#' `TorvinexParam()` makes a `BiocNeighborParam` of the BiocNeighbors
#' package (generation 1.x, as in Bioconductor 3.16, Debian's
#' `r-bioc-biocneighbors` 1.16) that searches with torvinex. Functions that
#' take a `BNPARAM` then use torvinex unchanged:
#' `scran::buildSNNGraph(sce, BNPARAM = TorvinexParam())`,
#' `bluster::makeSNNGraph(x, BNPARAM = TorvinexParam())` (and bluster's
#' `NNGraphParam(BNPARAM = )` for `clusterRows()`), and
#' `scater::runUMAP(sce, external_neighbors = TRUE, BNPARAM = TorvinexParam())`.
#' SingleR cannot: from its 2.0 on, it takes `BNPARAM` but ignores it
#' (deprecated there) and searches with C++ code of its own.
#'
#' The methods of BiocNeighbors' generics for these objects:
#' * `buildIndex(X, BNPARAM = TorvinexParam())` builds an index of the rows
#'   of `X` with [annoy_build()] (by default with a search graph) in a
#'   temporary file, and returns a `TorvinexIndex`. The file, its record and
#'   graph are removed when the last copy of the `TorvinexIndex` is garbage
#'   collected, or at the end of the session.
#' * `findKNN(X, k, BNPARAM = TorvinexParam())` finds the neighbours of
#'   every row of `X` with [annoy_knn()] (an index in a temporary file,
#'   refined, removed again); `findKNN(BNINDEX = index, k = k)` searches a
#'   `TorvinexIndex` as [annoy_search()] without a query does, walking its
#'   graph when it has one (`method = "graph"`), else its forest.
#' * `queryKNN(X, query, k, ...)` finds the neighbours of the rows of
#'   `query` among those of `X` (or of `BNINDEX`) with [annoy_search()] (the
#'   graph walk when the index has a graph).
#' * `findNeighbors(X, threshold, ...)` and `queryNeighbors(X, query,
#'   threshold, ...)` find every row within distance `threshold` with
#'   [annoy_search()]'s `radius`, its approximate walk of the graph, nearest
#'   first. As in BiocNeighbors, `findNeighbors()` counts each row among its
#'   own neighbours (first, at distance 0). Not for `"dot"`, whose inner
#'   products are no distances.
#'
#' `X` and `query` may be anything [annoy_build()] takes (a `big.matrix`,
#' its descriptor, an FBM or an ordinary matrix, whose rows are not copied
#' again) or anything `as.matrix()` turns into a numeric matrix (a sparse or
#' delayed matrix, for example). As in BiocNeighbors, rows are points and
#' columns dimensions; `transposed = TRUE` (of `buildIndex()`, `queryKNN()`
#' and `queryNeighbors()`) takes columns as points instead.
#'
#' @section Arguments of BiocNeighbors' generics:
#' * `get.index`, `get.distance`, `last` (the `last` farthest of the `k`
#'   neighbours) and `subset` (row numbers, a logical vector or row names;
#'   of `X` for `findKNN()` and `findNeighbors()`, of `query` for the
#'   query searches; the results follow its order) work as in BiocNeighbors.
#'   A `k` above the rows there are is lowered to them with a warning, as
#'   BiocNeighbors does. A radius search with neither `get.index` nor
#'   `get.distance` returns the number of rows found for each point, and
#'   `threshold` may hold one distance for each point searched.
#' * `BPPARAM`: the searches run on torvinex's threads, not on BiocParallel
#'   workers. With `n_threads = NULL`, a `BPPARAM` of more than one worker
#'   sets the number of threads, and otherwise (BiocParallel's `SerialParam()`,
#'   which most callers pass by default) torvinex's default of
#'   [annoy_search()] applies. The results are the same for every count.
#' * `warn.ties` is taken and not used: torvinex's searches are approximate
#'   and break ties of distance by the lower row number, without a warning.
#' * `raw.index` is taken and not used: rows are never reordered, so the
#'   indices are always the row numbers of `X`.
#' * Any other argument is an error naming it.
#'
#' @section Distances:
#' `metric` takes torvinex's names. `"euclidean"` and `"manhattan"` report
#' the distances of BiocNeighbors' `"Euclidean"` and `"Manhattan"`, and
#' `"angular"` those of its `"Cosine"` (the Euclidean distance of rows
#' scaled to length 1, \eqn{\sqrt{2 - 2\cos}}); `"cosine"` reports
#' \eqn{1 - \cos} instead, and `"dot"` inner products, largest first. The
#' object's `distance` slot (BiocNeighbors' `bndistance()`) holds
#' BiocNeighbors' name where one fits, else torvinex's.
#'
#' @section BiocNeighbors 2.x:
#' These methods serve BiocNeighbors 1.x, whose searches dispatch on the S4
#' classes of `BNPARAM` and `BNINDEX` and whose indexes are R objects.
#' BiocNeighbors 2.x (Bioconductor 3.20 on) has another interface: a
#' parameter object gives a builder through a `defineBuilder()` method, an
#' external pointer to a C++ builder that follows the interface of the
#' knncolle library, and the searches (`findKNN()`, `queryKNN()`,
#' `findNeighbors()`, `queryNeighbors()`, no longer generics with these
#' methods) call that builder's prebuilt index and searcher from C++. For
#' torvinex to serve it, it would need a knncolle `Builder`, `Prebuilt` and
#' `Searcher` around its index (linking to knncolle's headers), returned by a
#' `defineBuilder()` method for a `TorvinexParam` class of that generation.
#'
#' @param metric The distance, as [annoy_build()] takes it (see Distances).
#' @param n_trees Trees of an index that `buildIndex()` builds, as
#'   [annoy_build()] takes them, and of the one `findKNN()` builds, as
#'   [annoy_knn()] does. `NULL` takes their defaults.
#' @param search_k,ef The effort of the k-nearest searches, as
#'   [annoy_search()] takes them: `ef` the graph walk's queue, `search_k` its
#'   starting points (or the nodes a forest search inspects). Radius
#'   searches take [annoy_search()]'s defaults for a `radius`.
#' @param refine For `findKNN()` without `BNINDEX`: whether [annoy_knn()]
#'   refines its neighbours (`NULL`: unless `subset` is given).
#' @param tmpdir The directory of the temporary index files. `NULL` uses the
#'   option `torvinex.scratch_dir` when set, else [tempdir()].
#' @param seed A seed for the builds, giving the same results for every
#'   thread count. `NULL` draws one from R's random numbers.
#' @param n_threads Threads of the builds and searches; `NULL` takes the
#'   default of [annoy_search()] (or `BPPARAM`'s workers, see above).
#' @return A `TorvinexParam` object, of a class that extends BiocNeighbors'
#'   `BiocNeighborParam`. An error when BiocNeighbors is not installed.
#' @seealso [as_seurat_neighbor()] and [as_seurat_graph()] for Seurat,
#'   [as_uwot_nn()] for uwot.
#' @aliases TorvinexParam-class TorvinexIndex-class
#'   buildIndex,TorvinexParam-method
#'   findKNN,missing,TorvinexParam-method findKNN,TorvinexIndex,missing-method
#'   findKNN,TorvinexIndex,TorvinexParam-method
#'   queryKNN,missing,TorvinexParam-method queryKNN,TorvinexIndex,missing-method
#'   queryKNN,TorvinexIndex,TorvinexParam-method
#'   findNeighbors,missing,TorvinexParam-method
#'   findNeighbors,TorvinexIndex,missing-method
#'   findNeighbors,TorvinexIndex,TorvinexParam-method
#'   queryNeighbors,missing,TorvinexParam-method
#'   queryNeighbors,TorvinexIndex,missing-method
#'   queryNeighbors,TorvinexIndex,TorvinexParam-method
#'   show,TorvinexParam-method show,TorvinexIndex-method
#'   dim,TorvinexIndex-method bndata,TorvinexIndex-method
#' @examples
#' if (requireNamespace("BiocNeighbors", quietly = TRUE)) {
#'   x <- matrix(rnorm(3000), 300, 10)
#'   param <- TorvinexParam(seed = 1)
#'   nn <- BiocNeighbors::findKNN(x, k = 5, BNPARAM = param)
#'   dim(nn$index)
#'   index <- BiocNeighbors::buildIndex(x, BNPARAM = param)
#'   BiocNeighbors::queryKNN(BNINDEX = index, query = x[1:3, ], k = 5)$index
#'   rm(index)
#'   invisible(gc())   # removes the index's temporary file
#' }
#' @export
TorvinexParam <- function(metric = "euclidean", n_trees = NULL, search_k = -1, ef = NULL,
                          refine = NULL, tmpdir = NULL, seed = NULL, n_threads = NULL) {
  if (is.null(bioc_classes$param)) define_bioc_methods()
  if (is.null(bioc_classes$param)) {
    abort("TorvinexParam() needs the package BiocNeighbors 1.x",
          if (requireNamespace("BiocNeighbors", quietly = TRUE)) {
            paste0(" (", utils::packageVersion("BiocNeighbors"), " is installed; see ",
                   "\"BiocNeighbors 2.x\" in ?TorvinexParam)")
          } else "; install it")
  }
  check_metric(metric)
  if (!is.null(n_trees)) n_trees <- check_count_or_default(n_trees, "n_trees")
  search_k <- check_count_or_default(search_k, "search_k")
  if (!is.null(ef)) ef <- check_count(ef, "ef")
  if (!is.null(refine)) check_flag(refine, "refine")
  seed <- check_seed(seed)
  if (!is.null(n_threads)) n_threads <- check_n_threads(n_threads)
  if (!is.null(tmpdir)) tmpdir <- check_tmpdir(tmpdir)
  settings <- list(metric = metric, n_trees = n_trees, search_k = search_k, ef = ef,
                   refine = refine, tmpdir = tmpdir, seed = seed, n_threads = n_threads)
  bioc_classes$param(distance = bioc_distance_names[[metric]], settings = settings)
}

# BiocNeighbors' name of the distances each metric reports, or torvinex's
# where BiocNeighbors has none.
bioc_distance_names <- c(euclidean = "Euclidean", manhattan = "Manhattan", angular = "Cosine",
                         cosine = "cosine", dot = "dot")

# The class generators, once defined.
bioc_classes <- new.env(parent = emptyenv())

# Where the classes and methods are defined: an environment of its own, since
# the namespace is sealed by the time BiocNeighbors may load. Its package name
# is torvinex's, which the classes carry.
bioc_definitions <- new.env()
assign(".packageName", "torvinex", envir = bioc_definitions)

# Refuses arguments of a BiocNeighbors call that nothing here reads (those
# it reads are the methods' own arguments).
check_bioc_dots <- function(dots, fun) {
  if (!length(dots)) return(invisible(NULL))
  given <- names(dots) %||% rep("", length(dots))
  given[!nzchar(given)] <- "(unnamed)"
  abort(fun, "() with TorvinexParam does not use ", paste0("`", given, "`", collapse = ", "))
}

# Rows as the routines read them (see as_rows()): what annoy_build() takes
# (a big.matrix, its descriptor or file, an FBM, a data frame, a matrix) as
# it is, else as.matrix() of it; `transposed` takes columns as rows.
bioc_rows <- function(x, transposed = FALSE, arg = "X") {
  check_flag(transposed, "transposed")
  readable <- is.matrix(x) || is.data.frame(x) || methods::is(x, "big.matrix") ||
    methods::is(x, "big.matrix.descriptor") || methods::is(x, "FBM") || is.character(x)
  if (transposed) x <- t(as.matrix(x)) else if (!readable) x <- as.matrix(x)
  as_rows(x, arg)
}

# The row names of `x` (a matrix, a big.matrix or anything with rownames()),
# or NULL.
row_names_or_null <- function(x) {
  if (is.character(x)) return(NULL)
  tryCatch(rownames(x), error = function(e) NULL)
}

# `subset` (row numbers, a logical vector or row names of `n` rows named
# `names`) as row numbers.
bioc_subset <- function(subset, n, names) {
  if (is.null(subset)) return(NULL)
  if (is.logical(subset)) {
    if (length(subset) != n || anyNA(subset)) {
      abort("a logical `subset` must have one value, TRUE or FALSE, for each of the ", n, " rows")
    }
    return(which(subset))
  }
  if (is.character(subset)) {
    rows <- match(subset, names)
    if (anyNA(rows)) abort("`subset` names rows that do not exist: ", subset[is.na(rows)][1])
    return(rows)
  }
  check_subset(subset, n)
}

# The threads of a search: the param's, else a BPPARAM of several workers,
# else NULL for torvinex's default.
bioc_threads <- function(settings, BPPARAM) {
  if (!is.null(settings$n_threads)) return(settings$n_threads)
  if (is.null(BPPARAM) || !requireNamespace("BiocParallel", quietly = TRUE)) return(NULL)
  workers <- BiocParallel::bpnworkers(BPPARAM)
  if (workers > 1L) as.integer(workers) else NULL
}

# `k` lowered to `limit` with BiocNeighbors' warning.
bioc_capped_k <- function(k, limit, query) {
  k <- check_count(k, "k")
  if (k > limit) {
    warning("'k' capped at the number of observations", if (!query) " minus 1", call. = FALSE)
    k <- limit
  }
  k
}

# A kNN result in BiocNeighbors' form: the `last` farthest of its columns,
# its index and distance as asked.
bioc_knn_result <- function(found, k, last, get.index, get.distance) {
  last <- min(check_count(last, "last"), k)
  columns <- seq.int(k - last + 1L, k)
  check_flag(get.index, "get.index")
  check_flag(get.distance, "get.distance")
  out <- list()
  if (get.index) out$index <- found$index[, columns, drop = FALSE]
  if (get.distance) out$distance <- found$distance[, columns, drop = FALSE]
  out
}

# The index of a TorvinexIndex: built by bioc_build(), or from `X` for one
# call (removed when the calling function exits).
bioc_index <- function(X, index, param, transposed = FALSE, envir = parent.frame()) {
  if (!is.null(index)) return(index)
  if (missing(X)) abort("give `X`, the rows to search, or `BNINDEX`, an index of them")
  built <- bioc_build(X, param, transposed)
  withr::defer(bioc_remove(built@files), envir = envir)
  built
}

# Removes the index files an index's environment holds, once.
bioc_remove <- function(files) {
  if (!is.null(files$index)) {
    index <- files$index
    files$index <- NULL
    try(annoy_delete(index), silent = TRUE)
  }
  invisible(NULL)
}

# The search settings: those of the param when one is given, else those the
# index was built with.
bioc_settings <- function(index, param) if (is.null(param)) index@settings else param@settings

# buildIndex(): a TorvinexIndex of the rows of `X`, in a temporary file
# removed with the object.
bioc_build <- function(X, param, transposed = FALSE, ...) {
  check_bioc_dots(list(...), "buildIndex")
  settings <- param@settings
  rows <- bioc_rows(X, transposed)
  path <- tempfile("bioc-", tmpdir = settings$tmpdir %||% check_tmpdir(NULL), fileext = ".ann")
  built <- annoy_build(rows, path, metric = settings$metric, n_trees = settings$n_trees,
                       seed = settings$seed, n_threads = settings$n_threads)
  files <- new.env(parent = emptyenv())
  files$index <- built
  reg.finalizer(files, bioc_remove, onexit = TRUE)
  bioc_classes$index(data = matrix(numeric(0), 0L, 0L), NAMES = row_names_or_null(rows),
                     distance = param@distance, settings = settings, files = files,
                     shape = c(built$n_ref, built$n_dim))
}

# How a TorvinexIndex is searched: its graph when it has one.
bioc_method <- function(index) if (isTRUE(index@files$index$graph)) "graph" else "forest"

# findKNN(): the neighbours of every row of `X` (or of `subset`), found by
# annoy_knn() when no index is given, else by a self-search of the index.
bioc_find_knn <- function(X, k, index = NULL, param = NULL, ..., get.index = TRUE,
                          get.distance = TRUE, last = k, subset = NULL, BPPARAM = NULL,
                          warn.ties = TRUE, raw.index = FALSE, transposed = FALSE) {
  check_bioc_dots(list(...), "findKNN")
  if (is.null(index)) {
    settings <- param@settings
    rows <- bioc_rows(X, transposed)
    k <- bioc_capped_k(k, nrow(rows) - 1L, query = FALSE)
    subset <- bioc_subset(subset, nrow(rows), row_names_or_null(rows))
    found <- annoy_knn(rows, k = k, metric = settings$metric, n_trees = settings$n_trees,
                       search_k = settings$search_k, subset = subset, refine = settings$refine,
                       tmpdir = settings$tmpdir, seed = settings$seed,
                       n_threads = bioc_threads(settings, BPPARAM))
    return(bioc_knn_result(found, k, last, get.index, get.distance))
  }
  settings <- bioc_settings(index, param)
  k <- bioc_capped_k(k, nrow(index) - 1L, query = FALSE)
  subset <- bioc_subset(subset, nrow(index), index@NAMES)
  found <- annoy_search(index@files$index, k = k, search_k = settings$search_k,
                        method = bioc_method(index), ef = settings$ef, subset = subset,
                        n_threads = bioc_threads(settings, BPPARAM))
  bioc_knn_result(found, k, last, get.index, get.distance)
}

# queryKNN(): the neighbours of the rows of `query` (or of `subset`) among
# the indexed rows.
bioc_query_knn <- function(X, query, k, index = NULL, param = NULL, ..., get.index = TRUE,
                           get.distance = TRUE, last = k, subset = NULL, BPPARAM = NULL,
                           warn.ties = TRUE, raw.index = FALSE, transposed = FALSE) {
  check_bioc_dots(list(...), "queryKNN")
  index <- bioc_index(X, index, param)
  settings <- bioc_settings(index, param)
  k <- bioc_capped_k(k, nrow(index), query = TRUE)
  query <- bioc_query(query, transposed, subset)
  found <- annoy_search(index@files$index, query, k = k, search_k = settings$search_k,
                        method = bioc_method(index), ef = settings$ef,
                        n_threads = bioc_threads(settings, BPPARAM))
  bioc_knn_result(found, k, last, get.index, get.distance)
}

# The query rows of a BiocNeighbors call, `subset` of them when given.
bioc_query <- function(query, transposed, subset) {
  query <- bioc_rows(query, transposed, "query")
  if (is.null(subset)) return(query)
  query[bioc_subset(subset, nrow(query), row_names_or_null(query)), , drop = FALSE]
}

# One distance limit per point searched: `threshold`, recycled from one.
bioc_thresholds <- function(threshold, n) {
  if (!is.numeric(threshold) || anyNA(threshold) || any(threshold < 0) ||
      !(length(threshold) %in% c(1L, n))) {
    abort("`threshold` must be one distance of at least 0, or one for each of the ", n,
          " points searched")
  }
  rep_len(as.double(threshold), n)
}

# A radius result in BiocNeighbors' form: each point's rows within its own
# threshold (a search at the largest of them), the counts alone when neither
# the index nor the distance is asked for.
bioc_range_result <- function(found, thresholds, get.index, get.distance) {
  check_flag(get.index, "get.index")
  check_flag(get.distance, "get.distance")
  within <- lapply(seq_along(thresholds), function(i) found$distance[[i]] <= thresholds[i])
  if (!get.index && !get.distance) return(vapply(within, sum, integer(1)))
  out <- list()
  if (get.index) out$index <- Map(`[`, found$index, within)
  if (get.distance) out$distance <- Map(`[`, found$distance, within)
  out
}

# findNeighbors(): every indexed row within `threshold` of each row (or of
# each row of `subset`), the row itself first.
bioc_find_neighbors <- function(X, threshold, index = NULL, param = NULL, ...,
                                get.index = TRUE, get.distance = TRUE, subset = NULL,
                                BPPARAM = NULL, raw.index = FALSE, transposed = FALSE) {
  check_bioc_dots(list(...), "findNeighbors")
  index <- bioc_index(X, index, param, transposed)
  settings <- bioc_settings(index, param)
  check_bioc_radius_metric(settings$metric)
  subset <- bioc_subset(subset, nrow(index), index@NAMES)
  rows <- subset %||% seq_len(nrow(index))
  thresholds <- bioc_thresholds(threshold, length(rows))
  n_threads <- bioc_threads(settings, BPPARAM)
  found <- if (is.null(subset)) {
    annoy_search(index@files$index, radius = max(thresholds), n_threads = n_threads)
  } else {
    # The rows of `subset` searched as queries, read from the index's items.
    handle <- local_handle(index@files$index, graph = FALSE)
    items <- native_call(cpp_annoy_items(handle$pointer, subset))
    annoy_search(index@files$index, items, radius = max(thresholds), n_threads = n_threads)
  }
  # Each row itself first, wherever (or whether) the search found it.
  others <- Map(function(found_rows, row) found_rows != row, found$index, rows)
  found <- list(index = Map(function(found_rows, keep, row) c(row, found_rows[keep]),
                            found$index, others, rows),
                distance = Map(function(distances, keep) c(0, distances[keep]),
                               found$distance, others))
  bioc_range_result(found, thresholds, get.index, get.distance)
}

# Refuses a radius search of inner products, which are no distances.
check_bioc_radius_metric <- function(metric) {
  if (identical(metric, "dot")) {
    abort("findNeighbors() and queryNeighbors() search within a distance; a \"dot\" ",
          "index's inner products are not distances")
  }
}

# queryNeighbors(): every indexed row within `threshold` of each row of
# `query` (or of `subset`).
bioc_query_neighbors <- function(X, query, threshold, index = NULL, param = NULL, ...,
                                 get.index = TRUE, get.distance = TRUE, subset = NULL,
                                 BPPARAM = NULL, raw.index = FALSE, transposed = FALSE) {
  check_bioc_dots(list(...), "queryNeighbors")
  index <- bioc_index(X, index, param)
  settings <- bioc_settings(index, param)
  check_bioc_radius_metric(settings$metric)
  query <- bioc_query(query, transposed, subset)
  thresholds <- bioc_thresholds(threshold, nrow(query))
  found <- annoy_search(index@files$index, query, radius = max(thresholds),
                        n_threads = bioc_threads(settings, BPPARAM))
  bioc_range_result(found, thresholds, get.index, get.distance)
}

# Whether BiocNeighbors of the generation these methods serve is installed.
# Its 2.x (and the 1.99 versions before it) has no such generics.
has_bioc_neighbors_1 <- function() {
  requireNamespace("BiocNeighbors", quietly = TRUE) &&
    utils::packageVersion("BiocNeighbors") < "1.99.0"
}

# Defines the classes and methods once, when BiocNeighbors 1.x is
# installed; loads it if it is not loaded yet. A failure is a warning, not an
# error of the caller's load.
define_bioc_methods <- function() {
  if (!is.null(bioc_classes$param) || !has_bioc_neighbors_1()) return(invisible(FALSE))
  tryCatch(define_bioc_classes(bioc_definitions), error = function(e) {
    warning("torvinex could not define its BiocNeighbors methods: ", conditionMessage(e),
            call. = FALSE)
  })
}

# At load: defines the methods now if BiocNeighbors is loaded, else when it
# loads (scran, scater and bluster load it before they search).
define_bioc_methods_when_loaded <- function() {
  if (isNamespaceLoaded("BiocNeighbors")) return(define_bioc_methods())
  setHook(packageEvent("BiocNeighbors", "onLoad"), function(...) {
    if (isNamespaceLoaded("torvinex")) asNamespace("torvinex")$define_bioc_methods()
  })
}

# The classes and methods themselves. The index keeps no copy of the rows:
# its `data` slot is empty and its shape is its own.
define_bioc_classes <- function(namespace) {
  bioc <- function(name) structure(name, package = "BiocNeighbors")
  param <- methods::setClass("TorvinexParam", contains = bioc("BiocNeighborParam"),
                             slots = c(settings = "list"), where = namespace)
  index <- methods::setClass("TorvinexIndex", contains = bioc("BiocNeighborIndex"),
                             slots = c(settings = "list", files = "environment",
                                       shape = "integer"),
                             where = namespace)
  assign("param", param, envir = bioc_classes)
  assign("index", index, envir = bioc_classes)
  set <- function(generic, signature, definition) {
    methods::setMethod(generic, signature, definition, where = namespace)
  }
  set(BiocNeighbors::buildIndex, "TorvinexParam",
      function(X, ..., BNPARAM) bioc_build(X, BNPARAM, ...))
  for (signature in list(c("missing", "TorvinexParam"), c("TorvinexIndex", "missing"),
                         c("TorvinexIndex", "TorvinexParam"))) {
    signature <- methods::signature(BNINDEX = signature[1], BNPARAM = signature[2])
    set(BiocNeighbors::findKNN, signature, function(X, k, ..., BNINDEX, BNPARAM) {
      bioc_find_knn(X, k, if (!missing(BNINDEX)) BNINDEX, if (!missing(BNPARAM)) BNPARAM, ...)
    })
    set(BiocNeighbors::queryKNN, signature, function(X, query, k, ..., BNINDEX, BNPARAM) {
      bioc_query_knn(X, query, k, if (!missing(BNINDEX)) BNINDEX,
                     if (!missing(BNPARAM)) BNPARAM, ...)
    })
    set(BiocNeighbors::findNeighbors, signature, function(X, threshold, ..., BNINDEX, BNPARAM) {
      bioc_find_neighbors(X, threshold, if (!missing(BNINDEX)) BNINDEX,
                          if (!missing(BNPARAM)) BNPARAM, ...)
    })
    set(BiocNeighbors::queryNeighbors, signature,
        function(X, query, threshold, ..., BNINDEX, BNPARAM) {
          bioc_query_neighbors(X, query, threshold, if (!missing(BNINDEX)) BNINDEX,
                               if (!missing(BNPARAM)) BNPARAM, ...)
        })
  }
  set("dim", "TorvinexIndex", function(x) x@shape)
  set(BiocNeighbors::bndata, "TorvinexIndex", function(x) {
    abort("a torvinex index keeps no copy of its rows; they are in its file ",
          x@files$index$path)
  })
  set("show", "TorvinexParam", function(object) {
    cat("class: TorvinexParam\n")
    cat(sprintf("distance: %s\n", object@distance))
    cat(format_bioc_settings(object@settings), sep = "\n")
  })
  set("show", "TorvinexIndex", function(object) {
    cat("class: TorvinexIndex\n")
    cat(sprintf("dim: %d %d\n", object@shape[1], object@shape[2]))
    cat(sprintf("distance: %s\n", object@distance))
    cat(sprintf("file: %s\n", object@files$index$path %||% "(removed)"))
  })
  invisible(TRUE)
}

# The settings of a TorvinexParam, one "name: value" line each.
format_bioc_settings <- function(settings) {
  shown <- vapply(settings, function(value) if (is.null(value)) "default" else format(value),
                  character(1))
  paste0(names(settings), ": ", shown)
}

