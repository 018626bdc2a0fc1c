#' Search an index for nearest neighbours
#'
#' Finds the `k` nearest indexed rows of every query row, or of every indexed
#' row when `query` is `NULL` (the row itself left out). `index` may be an
#' index object, searched in one call (the file is checked against its
#' record, loaded and unloaded again), or a handle from [annoy_open()] that
#' keeps the file loaded between searches.
#'
#' Results come back as R matrices, or are written straight into
#' `big.matrix` outputs (for example file-backed ones, for results too large
#' for memory) when `index_out` is given.
#'
#' @param index An index object from [annoy_build()] or [annoy_index()], a
#'   handle from [annoy_open()], or the path of an index file.
#' @param query The query rows, in any form [annoy_build()] takes for `x`
#'   (see its "Values" section) or a numeric vector (one row), with as many
#'   columns as the index's dimension. `NULL` searches the indexed rows
#'   themselves.
#' @param k Number of neighbours per row: at most the number of indexed rows,
#'   or one less when `query` is `NULL`. Not used with `radius`.
#' @param search_k Number of nodes to inspect per query; larger is more exact
#'   and slower. -1 uses Annoy's default, `k` times the number of trees. In
#'   a graph search, the number of starting points of the walk, taken from
#'   the leaves the query falls in, tree after tree, and then from further
#'   leaves in the forest's best-first order: -1 takes `ef`. A `search_k`
#'   of at least the number of rows starts the walk from every row, so the
#'   search is exact even where the graph falls into pieces that no edge
#'   joins (clusters far apart).
#' @param index_out,distance_out Optional outputs: an integer `big.matrix`
#'   (or its descriptor or descriptor file) with one row per query and `k`
#'   columns for the neighbours' row numbers, and optionally a double one for
#'   their distances. `distance_out` needs `index_out`. The blocks of
#'   file-backed outputs are allocated before the first row is written, so a
#'   full disk is an error saying that no rows were written, not a crash.
#' @param ... Not used: the arguments after `search_k` are given by name.
#'   `reference`, which did nothing since workers search the indexed rows by
#'   their items, is still taken, with a warning, until torvinex 0.5.0.
#' @param block_size Rows handled as one block: searched by a thread at a
#'   time (and, with one thread, between two checks for an interrupt).
#'   `NULL` chooses 256.
#' @param verbose Report progress (as messages, which [suppressMessages()]
#'   silences).
#' @param prefault Passed to [annoy_open()] when `index` is not a handle, and
#'   by every worker when the search is spread over workers.
#' @param parallel `FALSE` (the default) searches in this R process, on
#'   `n_threads` threads: the fast way on one machine. `TRUE` spreads the
#'   rows over the workers of the current [future::plan()] when it has more
#'   than one (see "Searching with workers"); with no plan, a plan of one
#'   worker or without the future package, the search runs in this process
#'   as with `FALSE`, with the same results.
#' @param n_threads Threads that search in this R process. `NULL` takes
#'   option `torvinex.n_threads` when set, else option `mc.cores`, else the
#'   cores R may use here ([parallelly::availableCores()], counted once per
#'   session); the options are read at each call. A count above the cores is
#'   lowered to the cores, since more threads only share them (and slow the
#'   work down), and one above 1024 is an error. With `parallel = TRUE` on
#'   the workers of a `future` plan, each worker uses one thread unless
#'   `n_threads` is given.
#'   The results are identical for every number of threads and workers.
#' @param subset For a self-search (`query = NULL`): the indexed rows whose
#'   neighbours are wanted, as row numbers (the row itself is left out, as for
#'   every row). `NULL` searches them all. The results have one row per
#'   element of `subset`, in its order.
#' @param include_self For a self-search: `TRUE` gives each row itself as its
#'   first neighbour, at its distance to itself (0 but for `"dot"`), followed
#'   by its `k - 1` nearest other rows, the form [uwot::umap()] reads.
#' @param method `"graph"` walks the index's search graph (see
#'   [annoy_add_graph()]) from starting points that the forest finds,
#'   `"forest"` searches the forest alone, and `"auto"` (the default) walks
#'   the graph for query rows when the index has one. Searches of the
#'   indexed rows (`query = NULL`) use the forest unless `method = "graph"`
#'   (for the neighbours of every row, [annoy_refine()] or [annoy_knn()] with
#'   `refine` are the fast path). Asking for the graph of an index that has
#'   none, or whose graph file is missing, damaged or belongs to another
#'   index, is an error naming the file, never an answer from the forest.
#'   `"exact"` measures every indexed row (see "Exact search").
#' @param ef The graph walk's effort: how many of the nearest rows found so
#'   far it keeps (at least `k`). The walk expands the nearest row it has not
#'   expanded yet, and stops when that row is farther than all `ef` kept; a
#'   larger `ef` reaches a higher recall, at a cost that grows about in
#'   proportion. As a queue size, its meaning does not change with the
#'   scale or dimension of the data (`epsilon` adds a slack on the distance,
#'   relative to it). `NULL` takes the larger of `k` and 40; [annoy_tune()] chooses one
#'   for a target recall. Unused by forest searches.
#' @param epsilon The graph walk's slack on the distance, 0 or more: the walk
#'   goes on expanding rows while the nearest not expanded yet lies within
#'   `1 + epsilon` times the distance of the farthest of the `ef` kept, and
#'   takes a row in among those to expand within that bound. Where the
#'   distances around a query lie close together (many dimensions), a small
#'   `ef` with a slack reaches a recall for fewer distances than a larger
#'   `ef` alone: on Fashion-MNIST, `ef = 10, epsilon = 0.07` reaches the
#'   recall of `ef = 40` (0.993) in four fifths of its time. `NULL` takes 0,
#'   which stops at the farthest row kept. Unused by forest and radius
#'   searches.
#' @param radius A distance: when given, every indexed row within it of each
#'   query row (of each indexed row when `query` is NULL, the row itself
#'   left out), rather than the `k` nearest (see "Radius search").
#' @param max_neighbours With `radius`: the most rows returned for one row,
#'   its nearest; a row that has more within `radius` is cut short with a
#'   warning. `NULL` returns them all.
#' @param eligible The indexed rows the search may answer with: a logical
#'   vector of one flag a row, row numbers, or a `big.matrix` (or its
#'   descriptor) of one column whose nonzero values mark them. `NULL` takes
#'   every row. See "Eligible rows".
#' @section Eligible rows:
#' With `eligible`, only eligible rows are answered, for queries and, with
#' `query` NULL, for indexed rows of any kind (neither `include_self` nor
#' the forest take part). The graph walk passes through rows that are not
#' eligible, as it must to reach the others, but keeps only eligible ones in
#' its queue of `ef`, so it walks on until it holds `ef` of them (from
#' further starting points in the forest when its part of the graph holds
#' too few): its recall stays about that of a search of every row. A set
#' of eligible rows under 1% of the rows, or too small for the walk to pay
#' (fewer than `sqrt(4 * ef * n)` of `n` rows: the walk measures about `ef`
#' rows for each eligible row it keeps), and `"auto"` on an index without a
#' search graph, are searched exactly (see "Exact search") among the
#' eligible rows alone;
#' `k` is at most the eligible rows (less one for the indexed rows
#' themselves). A radius search takes `eligible` alike.
#' @section Radius search:
#' With `radius`, the result is a list of `index`, a list of one integer
#' vector a row (the 1-based rows within `radius`, nearest first, ties to
#' the lower row number), and `distance`, a list of the matching distances,
#' as BiocNeighbors' `queryNeighbors()` returns them; a row with none
#' within `radius` has empty vectors. `method = "exact"` measures every
#' indexed row; `"graph"`, and `"auto"` on an index with a search graph,
#' walks the graph as a k-nearest search does (from `search_k` seeds, with a
#' queue of `ef`), but goes on expanding every row it meets within
#' `radius`, so that it spreads over the rows within it however many they
#' are: approximate, it may miss rows the graph joins to the others only
#' through rows outside `radius`. `"auto"` on an index without a graph is
#' exact. The distances are those of the metric (for `"cosine"`, 1 - cos);
#' a `"dot"` index has none. A radius search runs in this R process and
#' returns R lists, so it takes no outputs or workers, nor `include_self`.
#'
#' @section Exact search:
#' With `method = "exact"`, every query row is measured against every
#' indexed item, with the distances the forest and the graph use (the
#' index library's own, on the items' single-precision values, in the vector
#' code of the CPU), so the neighbours are the exact ones, ties going to the
#' lower row number, for validation and small data: the time grows with the
#' product of the query and indexed rows. The query rows are taken a few
#' thousand at a time and the threads share them out; `block_size` (`NULL`:
#' 10,000) bounds the indexed rows each pass reads at once, so the matrix is
#' never read whole. `search_k` and `ef` are not used. [annoy_knn()] with
#' `method = "exact"` does the same over the rows of a matrix, without an
#' index, and [annoy_recall()] and [annoy_knn_recall()] measure against it.
#' An index in shards is searched exactly shard by shard, the neighbours
#' merged as below, in the rows of the whole index.
#'
#' @section Indexes in shards:
#' An index in shards (see "Indexes in shards" in [annoy_build()]), a handle
#' of one or the path of its manifest is searched as an index of one file.
#' With `query` NULL, every indexed row (or each row of `subset`) is
#' searched in every shard, by its item in its own shard and, read from its
#' shard's file, as a query row in the others, as [annoy_knn()] with
#' `shards` searches the other shards (its own shard's neighbours of a row
#' come from that shard's build), the rows' values taken from the shards'
#' items (single precision); `ef` defaults to 24 (or `k + 1`) there, since
#' a shard holds about its share of a row's neighbours. As the rows searched
#' are rows of the data, each walk there takes an even share of its starting
#' points from the leaf of each tree, and not also the first items of the
#' forest's best-first search, which a query row's walk takes besides its
#' leaves so that it answers no worse than the forest. Each shard is searched
#' with the arguments given, as an index of its own, and its neighbours,
#' numbered from the shard's first row, are merged into each query row's
#' `k` nearest, by distance (for `"dot"` the largest inner products) with
#' ties going to the lower row number; settings that make each shard's
#' search exact make the whole exact. An index object or path loads the
#' shards one after another, each searched for every block of 65,536 query
#' rows and unloaded again, and each row's running `k` nearest are kept in
#' the outputs (in a temporary file-backed matrix for the distances when
#' only `index_out` is given), so neither the index nor the results need to
#' fit in memory; a handle from [annoy_open()] keeps every shard loaded.
#' Threads work inside each shard as in an index of one file.
#'
#' Exact, radius and eligible-row searches of an index in shards visit each
#' shard once, for every block of rows. A radius search joins each row's
#' rows within `radius` from every shard, in the rows of the whole index,
#' sorted by distance (ties by row) and cut to `max_neighbours` after the
#' join, with one warning. The eligible rows are split by the shards' row
#' ranges, and a shard without any is not searched; whether a set is small
#' enough to be searched exactly is decided over the whole index, as for
#' one file. A row searched by its item (`query` NULL) that is not eligible
#' is searched as a query row in its own shard too. These searches run in
#' this R process: with `parallel = TRUE` they are refused.
#'
#' With `parallel = TRUE` and a plan of several workers, the shards are cut
#' into one group per worker; each block of query rows travels to each
#' worker once, the worker searches its shards (on one thread unless
#' `n_threads` is given) and sends back `k` row numbers and distances per
#' row, and this process merges them. A worker keeps the shards it has
#' loaded between calls of the session, keyed by file and fingerprint and
#' checked against the manifest at every call. A shard or worker that fails
#' is an error naming its shards; no partial result is returned.
#' @section Searching with workers:
#' On one machine, threads are the fast way to search: the `n_threads`
#' threads of this R process share one mapping of the index, while every
#' worker of a `future` plan is an R process of its own that maps the index
#' anew, faults its pages in again and hands its results back through
#' shared memory or files. Workers pay when they bring more
#' machines: a cluster plan over several hosts, or a job scheduler's
#' backend, with the index and the data on a file system they share. So a
#' search uses workers only when asked to, with `parallel = TRUE`; the plan
#' itself stays the user's, and torvinex never sets or changes it.
#'
#' With `parallel = TRUE` and a plan of more than one worker (for example
#' after `options(socketOptions = "no-delay")` and
#' `future::plan(future::cluster, workers = c("node1", "node2"))`),
#' the rows are cut into contiguous ranges, one per worker. Each worker opens
#' the index file itself, checks that it is the very file the index object
#' or handle was made from (a file rebuilt at the same path since is
#' refused, never searched), attaches the `big.matrix` query and outputs
#' from their descriptors, searches its rows on one thread (or on
#' `n_threads`, when given) and writes them straight into the outputs; an
#' ordinary matrix query is sent in pieces, each worker getting only its
#' rows, and a self-search needs nothing but the index file. When results
#' come back as R matrices, they are first written into temporary
#' file-backed `big.matrix` objects, removed afterwards. The results are
#' identical to those of a search in one process.
#'
#' Every call sends one future to each worker it uses. The sockets of
#' `multisession` and `cluster` plans send it at once only when
#' `options(socketOptions = "no-delay")` was set before the plan started its
#' workers; with R's default sockets each future waits about 40 ms for the
#' acknowledgement of its previous packet, which dominates small searches.
#' The first search on such a plan's workers says so (a message of class
#' `torvinex_socket_note`), once a session.
#'
#' Workers must reach everything they read and write: a `big.matrix` query
#' or output must be shared or file-backed (an in-memory one that is not
#' shared is refused). Workers on other machines reach neither this
#' machine's shared memory nor this session's temporary directory, and the
#' `future` package does not say where a plan's workers run. Workers of
#' `multicore` and `multisession` plans (and of the local backends
#' `future.callr::callr` and `future.mirai::mirai_multisession`) run on this
#' machine. For other plans, set the option `torvinex.scratch_dir` to a
#' directory on a file system every worker shares when they run on other
#' machines: the temporary files go there, and before any search a query or
#' output that is not file-backed, or lies in this session's temporary
#' directory, is refused, as is an index file there. Without the option, the
#' workers of such plans are taken to run on this machine, and one that does
#' not fails with its rows and host named in the error.
#'
#' A failing row stops the search with an error naming it, for example
#' `"Query matrix contains non-finite values (query row 517)"`, and on
#' workers also the range, `"rows 501-1000: ..."`; rows searched before
#' stay written in `big.matrix` outputs. A worker that dies is named the
#' same way, with its process as `future` reports it. The plan is left as it
#' is, so a later search on workers that sends a range to the dead worker
#' fails at once, never waiting for it, until new workers are started by
#' setting the plan again, as the error says: `current <- future::plan();
#' future::plan(current)` does so for the plan that is set (a cluster made
#' outside `future` must be made anew). An interrupt stops the waiting and
#' the handing out of further ranges, and tells the ranges that run to
#' stop: each stops at its next block of `block_size` rows, and a future
#' sent to its worker meanwhile waits until then.
#'
#' @return With `radius`, the lists described in "Radius search". Without
#'   outputs, a list of two matrices with one row per query and
#'   `k` columns: `index`, the 1-based row numbers of the neighbours in the
#'   indexed matrix, nearest first, and `distance`, their distances (for
#'   `"dot"`, the inner products, largest first). With `include_self = TRUE`
#'   the list also holds the two matrices as `idx` and `dist` (deprecated:
#'   give uwot [as_uwot_nn()] of the result; the copies go in torvinex
#'   0.5.0). With outputs, the list of
#'   the two `big.matrix` outputs (`distance` is `NULL` when not given),
#'   invisibly.
#' @seealso [annoy_knn()], [annoy_recall()]
#' @examples
#' x <- matrix(rnorm(2000), 200, 10)
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(x, path, n_trees = 10, seed = 1)
#' found <- annoy_search(index, x[1:5, ], k = 3)
#' found$index
#' found$distance
#'
#' # Neighbours of every indexed row, written into big.matrix outputs
#' nn <- bigmemory::big.matrix(200, 3, type = "integer")
#' dist <- bigmemory::big.matrix(200, 3, type = "double")
#' annoy_search(index, k = 3, index_out = nn, distance_out = dist)
#' nn[1:3, ]
#' annoy_delete(path)
#' @export
annoy_search <- function(index, query = NULL, k = 10, search_k = -1, ..., method = "auto",
                         ef = NULL, epsilon = NULL, radius = NULL, max_neighbours = NULL,
                         eligible = NULL, subset = NULL, include_self = FALSE, index_out = NULL,
                         distance_out = NULL, prefault = FALSE, parallel = FALSE,
                         block_size = NULL, n_threads = NULL, verbose = FALSE) {
  take_old_arguments("annoy_search")
  if (is.null(radius) && !is.null(max_neighbours)) {
    abort("`max_neighbours` caps a radius search: give `radius` too")
  }
  if (is_sharded(index)) {
    if (!is.null(epsilon)) abort("`epsilon` is not taken by a search of an index in shards")
    return(search_shards(index, query, k, search_k, subset, include_self, index_out,
                         distance_out, block_size, verbose, prefault, parallel, n_threads,
                         method, ef, radius, max_neighbours, eligible))
  }
  method <- check_choice(method, c(search_methods, "exact"), "method")
  exact <- method == "exact"
  search_k <- check_count_or_default(search_k, "search_k")
  block_size <- check_block_size(block_size)
  check_flag(verbose, "verbose")
  check_flag(prefault, "prefault")
  check_flag(parallel, "parallel")
  check_flag(include_self, "include_self")
  threads_given <- !is.null(n_threads)
  n_threads <- check_n_threads(n_threads)
  handle <- if (inherits(index, "annoy_handle")) check_loaded(index) else NULL
  record <- if (is.null(handle)) as_index(index) else handle$index
  self_search <- is.null(query)
  if (!self_search && (!is.null(subset) || include_self)) {
    abort("`subset` and `include_self` are only used when `query` is NULL")
  }
  subset <- check_subset(subset, record$n_ref)
  if (!self_search) query <- as_query(query, record$n_dim)
  eligible <- check_eligible(eligible, record$n_ref)
  if (!is.null(eligible)) {
    method <- eligible_method(method, eligible, record, ef, k, radius, include_self)
    exact <- method == "exact"
  }
  if (!is.null(radius)) {
    if (!is.null(index_out) || !is.null(distance_out) || parallel || include_self) {
      abort("a radius search returns lists in this R process, each row left out of its own: ",
            "it takes neither `index_out`, `distance_out`, `parallel = TRUE` nor ",
            "`include_self = TRUE`")
    }
    return(search_within(record, handle, query, radius, method, max_neighbours, search_k, ef,
                         subset, eligible, prefault, block_size, n_threads, verbose))
  }
  k <- check_eligible_k(check_k(k, record$n_ref, self_search, include_self), eligible,
                        self_search)
  n_query <- if (!self_search) nrow(query) else if (is.null(subset)) record$n_ref else length(subset)
  if (is.null(index_out) && !is.null(distance_out)) {
    abort("`distance_out` can only be given together with `index_out`")
  }
  index_out <- as_output(index_out, "index_out", "integer", n_query, k)
  distance_out <- as_output(distance_out, "distance_out", c("double", "float"), n_query, k)
  if (is.null(block_size)) block_size <- if (exact) block_rows$exact_search else block_rows$search
  workers <- use_workers(parallel)
  if (is.null(handle) && !workers) {
    handle <- local_handle(record, prefault,
                           graph = method == "graph" || (method == "auto" && !self_search))
  }
  # Whether the graph is used follows the record on disk.
  if (!is.null(handle)) record <- handle$index else record$graph <- recorded_search_graph(record)
  search <- with_walk_settings(list(query = query, subset = subset, n_query = n_query, k = k,
                                search_k = search_k, include_self = include_self,
                                index_out = index_out, distance_out = distance_out,
                                block_size = block_size, exact = exact, eligible = eligible,
                                n_threads = n_threads),
                           !exact && walks_search_graph(method, record, handle, self_search),
                           ef, epsilon)

  if (workers) {
    if (!threads_given) search$n_threads <- 1L
    result <- search_workers(record, search, verbose, prefault)
    if (!is.null(index_out)) return(invisible(result))
    return(with_uwot_names(result, include_self))
  }
  reporter <- progress_reporter("Searching", n_query, verbose)
  result <- search_rows(handle$pointer, search, 0L, n_query, 0L, reporter)
  if (!is.null(reporter)) reporter$finish()
  if (is.null(index_out)) return(with_uwot_names(result[c("index", "distance")], include_self))
  invisible(list(index = index_out, distance = distance_out))
}

# Searches rows first + 1 .. first + n_rows of the search's source through a
# native handle, in one routine call on search$n_threads threads, writing
# results at output rows output_first + 1 onwards (or into new R matrices).
search_rows <- function(pointer, search, first, n_rows, output_first, reporter = NULL) {
  native_call(cpp_annoy_search_rows(pointer, search_request(search, first, n_rows, output_first,
                                                            reporter)))
}

# The request of a search of rows first + 1 .. first + n_rows, as the
# routines read it (see SearchRequest).
search_request <- function(search, first, n_rows, output_first, reporter = NULL) {
  query <- search$query
  list(source = row_source(query), matrix = if (is.matrix(query)) query,
       rows = search$subset, first = first, n_rows = n_rows,
       output_first = output_first, k = search$k,
       search_k = search$search_k, n_seeds = search$n_seeds %||% -1L,
       use_graph = search$use_graph, exact = isTRUE(search$exact), ef = search$ef,
       epsilon = search$epsilon %||% 0,
       radius = as.double(search$radius %||% -1), max_neighbours = search$max_neighbours %||% 0L,
       eligible = search$eligible,
       walk_seeds = search$walk_seeds %||% "forest_floor",
       include_self = search$include_self,
       index_out = address_of(search$index_out),
       distance_out = address_of(search$distance_out),
       running_k = search$running_k %||% 0L, fresh = isTRUE(search$fresh),
       neighbour_offset = search$neighbour_offset %||% 0L,
       output_rows = search$output_rows,
       n_threads = search$n_threads, block_size = search$block_size,
       progress = if (!is.null(reporter)) reporter$update)
}

# `search` with the settings of the graph walk when it walks the search
# graph (`use_graph`): its queue `ef` and the rows it starts from,
# `n_seeds`, which `search_k` gives a graph search (see walk_seed_count()).
with_walk_settings <- function(search, use_graph, ef, epsilon = NULL) {
  search$use_graph <- use_graph
  search$ef <- if (use_graph) check_ef(ef, search$k) else 0L
  epsilon <- check_epsilon(epsilon)
  search$epsilon <- if (use_graph) epsilon else 0
  if (use_graph) search$n_seeds <- walk_seed_count(search$search_k, search$ef)
  search
}

# A loaded handle, or an error saying how to get one.
check_loaded <- function(handle) {
  if (!annoy_is_loaded(handle)) {
    abort("the index handle is closed or was restored from disk; open the index again ",
          "with annoy_open() (annoy_is_loaded() tells whether a handle can be searched)")
  }
  handle
}

# NULL, or indexed row numbers as an integer vector.
check_subset <- function(subset, n_ref) {
  if (is.null(subset)) return(NULL)
  if (!is.numeric(subset) || anyNA(subset) || any(subset != round(subset)) ||
      any(subset < 1) || any(subset > n_ref)) {
    abort("`subset` must hold row numbers of the index, from 1 to ", n_ref)
  }
  as.integer(subset)
}
