# The defaults of the exported functions' arguments, in one place, and the
# arguments those functions took under other names before 0.4.0.
#
# An argument has one name, meaning and default in every function that takes
# it. The usage of each function shows its defaults as values, so that a
# reader of `?annoy_build` sees what a call gets; a test checks every one of
# them against this table. Defaults that depend on the call (the rows per
# block, the trees, the walk's queue, the threads, the seed) are `NULL` in
# the usage and resolved by the functions below, from the same table.

# The default of every argument that has one, by name.
argument_defaults <- list(
  # What is searched and how.
  metric = "euclidean", k = 10L, search_k = -1L, method = "auto", ef = NULL, epsilon = NULL,
  query = NULL, radius = NULL, max_neighbours = NULL, eligible = NULL, subset = NULL,
  include_self = FALSE, index_out = NULL, distance_out = NULL,
  # What is built.
  n_trees = NULL, graph = NULL, degree = 32L, shards = NULL, max_memory = NULL,
  # The refinement of neighbour lists by nearest-neighbour descent.
  refine = NULL, max_rounds = 10L, delta = 0.001, rho = 1.5, refine_k = NULL,
  # Where and how the work runs.
  prefault = FALSE, parallel = FALSE, tmpdir = NULL, seed = NULL, block_size = NULL,
  n_threads = NULL, verbose = FALSE,
  # Measuring and tuning.
  n_sample = 100L, target = 0.95,
  # Handing neighbours on.
  symmetric = "none", weights = "distance", scale_neighbour = NULL, cells = NULL, assay = NULL,
  # Index objects.
  n_dim = NULL, write_record = FALSE
)

# Defaults that one function sets apart, and why.
function_defaults <- list(
  # The k-NN graph a search graph is pruned from: 15 neighbours, refined
  # sampling rho x k = 15 candidates a round. Measured on clustered rows and
  # on Fashion-MNIST, rho = 1 gives search graphs of the same recall at each
  # `ef` as 1.5 while holding a third fewer candidates, whose memory is the
  # peak of the graph's build.
  annoy_add_graph = list(k = 15L, rho = 1),
  # A tuning measures one sample over many settings, and its `search_k` is a
  # grid of settings (NULL: the default grid).
  annoy_tune = list(n_sample = 200L, search_k = NULL),
  # An index object is read with what the caller knows of it: no metric
  # unless given.
  annoy_index = list(metric = NULL)
)

# The default of argument `arg` in function `fun`.
default_of <- function(arg, fun = NULL) {
  own <- function_defaults[[fun %||% ""]]
  if (!is.null(own) && arg %in% names(own)) return(own[[arg]])
  if (!arg %in% names(argument_defaults)) abort("internal error: no default for `", arg, "`")
  argument_defaults[[arg]]
}

# Rows per block when `block_size` is NULL, by what the rows go through. A
# block is the unit of a progress line and an interrupt check, of the work a
# thread takes at a time, and of what is held in memory at once.
block_rows <- list(
  # Adding a row to an index takes about a microsecond: a quiet build on one
  # thread adds blocks of this many rows; a verbose or threaded one about a
  # fortieth of the rows, at most this many, so an interrupt is answered
  # within about a second.
  build = 100000L,
  # Rows a thread searches at a time (also in the search of a graph's build).
  search = 256L,
  # The timed search of annoy_recall(): small blocks spread a sample of a
  # hundred rows over the threads.
  recall_search = 64L,
  # Reference rows read at a time by an exact search (and so by the recalls').
  exact_search = 10000L
)

# Values read per block of a neighbour result (rows times neighbours) when
# as_uwot_nn() and annoy_graph() are given no `block_size`.
neighbour_block_values <- 2^22

# The rows per block of a job over `n_rows` rows with `cap` rows at most:
# about forty blocks when progress is shown (or the rows are spread over
# threads), else blocks of `cap` rows.
rows_per_block <- function(n_rows, verbose, cap) {
  if (!verbose) return(as.integer(cap))
  as.integer(max(1, min(ceiling(n_rows / 40), cap)))
}

# The rows per block of a neighbour result of `k` columns.
neighbour_block_rows <- function(k) as.integer(max(1, neighbour_block_values %/% k))

# Trees of a forest when `n_trees` is NULL: few when a search graph or a
# refinement carries the recall (the trees give the first neighbours and the
# walk's starting points), enough for a good recall from the forest alone
# otherwise.
tree_defaults <- c(graph = 5L, refine = 3L, forest = 50L)

default_n_trees <- function(graph = FALSE, refine = FALSE) {
  tree_defaults[[if (graph) "graph" else if (refine) "refine" else "forest"]]
}

# The neighbours per row that annoy_knn() searches and refines before it keeps
# the nearest `k`: `k + 3`, and at least 15, never more than the other rows.
# A refinement joins each row's list with its neighbours' lists, and a few
# more entries than are kept find the true nearest `k` far more often for
# little more time. Measured with 3 trees (recall of 1,000 sampled rows,
# bench/knn-defaults.R): on 200,000 x 32 rows around 200 centres, k = 10 rose
# from 0.918 to 0.988 and k = 15 from 0.983 to 0.993; on Fashion-MNIST, k = 10
# from 0.977 to 0.994 and k = 15 from 0.991 to 0.996. `k + 5` gained 0.004 at
# k = 15 for a fifth more time, `k + 2` lost 0.003 for a tenth less.
refine_extra_k <- 3L
refine_min_k <- 15L

refine_working_k <- function(k, n_others) {
  as.integer(min(max(k + refine_extra_k, refine_min_k), n_others))
}

# The most rows of a part of a leaf whose every pair annoy_knn()'s first
# graph joins (see join_leaves() in src/engine/refine.h). The forest's leaves
# hold up to the dimension + 2 rows; parts of 20, 30 and 50 rows gave the
# same time and recall within the noise on Fashion-MNIST (k = 15, 6 trees).
refine_leaf_size <- 30L

# The graph walk's queue when `ef` is NULL: `k`, and at least this many.
ef_floor <- 40L

default_ef <- function(k) as.integer(max(k, ef_floor))

# The graph walk's slack on the distance when `epsilon` is NULL.
default_epsilon <- 0

# The graph searches of annoy_knn() across shards: each shard holds about
# 1 / S of a row's neighbours, which a shorter queue than a search's finds.
# Their walks start from an even share of seeds in each tree (see
# search_data_rows()); on 2,000,000 x 32 clustered rows in 7 shards, k = 15,
# 2 threads: recall 0.985 at ef 16, 0.991 at 20, 0.995 at 24 and 0.997 at
# 28, in 44, 49, 55 and 60 us a row, where walks that also took the forest's
# own candidates reached 0.995 at ef 20 in 64 us (10,000,000 rows in 7 shards:
# 0.968 then).
shard_knn_ef_floor <- 24L

# A seed from R's random number stream when the caller gave none, so that
# set.seed() makes a call repeatable.
seed_or_draw <- function(seed) {
  if (is.null(seed)) sample.int(.Machine$integer.max, 1L) else seed
}

# Arguments renamed in 0.4.0, by function: the old name and the new one. A
# call giving the old name gets a warning and the value goes to the new
# name, until 0.5.0.
renamed_arguments <- list(
  annoy_recall = c(chunk_size = "block_size")
)

# Arguments that no longer do anything, by function, with what to say.
retired_arguments <- list(
  annoy_search = c(reference = paste("`reference` is deprecated and ignored: workers search",
                                     "the indexed rows by item"))
)

deprecated_class <- c("torvinex_deprecated", "deprecatedWarning", "warning", "condition")

# Warns that a call used an argument, or a form of one, that is going away.
warn_deprecated <- function(...) {
  warning(structure(class = deprecated_class, list(message = paste0(...), call = NULL)))
}

# Takes the arguments a call of `fun` gave through its `...` (read in the
# caller's frame, `envir`), which hold nothing but the names `fun` had
# before 0.4.0: a renamed argument is assigned to its new name with a
# warning (an error when the new name was given as well), a retired one is
# dropped with a warning, and anything else is refused as R refuses an
# unused argument. Arguments after `...` are taken by name only, so a call
# that gave them by position (in the order before 0.4.0) is refused too.
take_old_arguments <- function(fun, envir = parent.frame()) {
  dots <- eval(quote(list(...)), envir)
  if (!length(dots)) return(invisible())
  given <- names(dots) %||% rep("", length(dots))
  if (any(given == "")) {
    abort(fun, "() takes its arguments after `", last_positional(fun), "` by name only (",
          sum(given == ""), " given by position)")
  }
  renamed <- renamed_arguments[[fun]]
  retired <- retired_arguments[[fun]]
  for (old in given) {
    if (old %in% names(retired)) {
      warn_deprecated(retired[[old]])
    } else if (old %in% names(renamed)) {
      new <- renamed[[old]]
      if (!eval(call("missing", as.name(new)), envir)) {
        abort("`", old, "` and `", new, "` were both given; `", old, "` is the old name of `",
              new, "`")
      }
      warn_deprecated("`", old, "` is deprecated: use `", new, "` (the same value) instead; ",
                      "the old name goes in torvinex 0.5.0")
      assign(new, dots[[old]], envir = envir)
    } else {
      abort("unused argument `", old, "` in ", fun, "()")
    }
  }
  invisible()
}

# The last argument of `fun` that a call may give by position: the one
# before `...`.
last_positional <- function(fun) {
  arguments <- names(formals(get(fun, envir = asNamespace("torvinex"))))
  arguments[match("...", arguments) - 1L]
}
