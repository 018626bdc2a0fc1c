#' Choose `ef` or `search_k` for a target recall
#'
#' Measures the recall and the search time of one fixed sample of query
#' rows over an increasing grid of settings with [annoy_recall()], and
#' reports the smallest setting that reaches `target`. For an index with a search graph
#' (see [annoy_add_graph()]) the setting is the graph walk's `ef`; for the
#' forest (an index without a graph, or `method = "forest"`) it is
#' `search_k`, and the verdict also says whether a rebuild with more trees
#' would pay.
#'
#' Give held-out rows as `query` (rows like those the index will be asked
#' about, not among the indexed rows) and the tuning measures them. Without
#' them it measures `n_sample` indexed rows, each moved by 1.5 times its
#' distance to its nearest other row, in a random direction among those to
#' its 10 nearest: an indexed row is
#' itself a node of the search graph and the first row every walk near it
#' meets, so its neighbours are found far more easily than a new row's, and
#' a setting tuned on the indexed rows as they are can miss the target on
#' new queries. The result says which of the two it measured.
#'
#' The default grid of `ef` starts at the larger of `k` and 10 and doubles
#' up to the number of rows. The default grid of `search_k` starts at
#' `k + 1` times the number of trees (this many candidates always hold more
#' than `k` distinct rows; 8 trees are assumed when Annoy chose their
#' number) and doubles, up to the point where every leaf of every tree is
#' inspected, or 4096 times the start. Either stops early once the target is
#' reached and confirmed by the next setting, or once two doublings in a
#' row gain less than 0.005 below the target. The same rows are sampled for
#' every setting: the sample is drawn from R's random number stream once, so
#' [set.seed()] before the call repeats it.
#'
#' The time of a setting is that of [annoy_search()] searching the sampled
#' rows with it, on the same threads and in its own blocks, warm: the rows
#' are searched once untimed at that setting (which reads the parts of the
#' files its walks need into memory and the caches, as a long search has
#' them), then again at least three times and for at least 0.2 s, and the
#' median of those searches is reported. A sample of up to 256 rows (200 by
#' default) is one block, searched on one thread, so the time is a query's
#' own; a long search spread over threads takes about that divided by their
#' number.
#'
#' More trees would pay when the target is out of reach by `search_k` alone:
#' when the recall levels off below it, or when it is not reached even by
#' inspecting every leaf. When the forest of an index that has a search
#' graph is tuned, the graph is measured at its default `ef` on the same
#' rows, and the verdict says so when it reaches the target in less time.
#' Each setting repeats the exact search of [annoy_recall()] over `x`, so on
#' a large matrix keep `n_sample` small.
#'
#' @param index An index object, a handle from [annoy_open()], or the path of
#'   an index file.
#' @param x The indexed reference rows, in any form [annoy_build()] accepts;
#'   for `format()`, `print()` and `plot()`, an `annoy_tuning` object.
#' @param k Number of neighbours compared per row.
#' @param target The recall to reach, between 0 and 1.
#' @param query Held-out query rows as in [annoy_search()], of which
#'   `n_sample` are sampled; `NULL` measures moved indexed rows instead (see
#'   above).
#' @param n_sample Number of rows sampled as queries.
#' @param search_k `NULL` for the grid above, or the `search_k` values to
#'   measure (all of them, in increasing order).
#' @param n_threads Threads for each search, passed to [annoy_recall()];
#'   `NULL` leaves its default.
#' @param method `"auto"` tunes the graph of an index that has one and the
#'   forest otherwise; `"graph"` or `"forest"` choose (see [annoy_search()]).
#' @param ef `NULL` for the default grid of a graph, or the `ef` values to
#'   measure (each at least `k`).
#' @return An `annoy_tuning` object: a list with `table` (a data frame of
#'   the setting, `ef` or `search_k`, with `recall` and `seconds_per_query`,
#'   one row per setting measured), `knob` (`"ef"` or `"search_k"`), the
#'   setting chosen under the knob's name (the smallest from which on every
#'   measured setting reaches the target, or `NA`), `more_trees` (for the
#'   forest: `TRUE` when more trees would pay, `FALSE` when the target is
#'   reached, `NA` when a given grid ends below the target without showing
#'   which; for the graph `FALSE` or `NA`), `note` (the verdict in words),
#'   `target`, `k`, `n_sample`, `tuned_on` (`"query rows"` or `"moved
#'   indexed rows"`) and `n_trees`. `plot()` draws the recall
#'   against the time per query, each point labelled with its setting, with
#'   a dashed line at the target.
#' @seealso [annoy_recall()], [annoy_search()]
#' @examples
#' x <- matrix(rnorm(4000), 400, 10)
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(x, path, n_trees = 5, seed = 1)
#' held_out <- matrix(rnorm(500), 50, 10)
#' tuning <- annoy_tune(index, x, held_out, k = 5, target = 0.9)
#' tuning
#' tuning$ef
#' plot(tuning)
#' forest <- annoy_tune(index, x, k = 5, target = 0.9, n_sample = 50, method = "forest")
#' forest$search_k
#' annoy_delete(path)
#' @export
annoy_tune <- function(index, x, query = NULL, k = 10, target = 0.95, n_sample = 200,
                       search_k = NULL, ..., method = "auto", ef = NULL, n_threads = NULL) {
  take_old_arguments("annoy_tune")
  method <- check_choice(method, search_methods, "method")
  k <- check_count(k, "k")
  if (!is.numeric(target) || length(target) != 1L || is.na(target) || target <= 0 ||
      target > 1) {
    abort("`target` must be a number above 0 and at most 1")
  }
  n_sample <- check_count(n_sample, "n_sample")
  search_k <- check_grid(search_k, "search_k")
  ef <- check_grid(ef, "ef")
  if (!is.null(n_threads)) n_threads <- check_count(n_threads, "n_threads")

  handle <- local_handle(index)
  record <- handle$index
  use_graph <- walks_search_graph(method, record, handle)
  knob <- if (use_graph) "ef" else "search_k"
  trees <- if (record$n_trees > 0L) record$n_trees else NA_integer_
  given <- if (use_graph) ef else search_k
  grid <- if (!is.null(given)) given else if (use_graph) ef_grid(k, record$n_ref) else
    search_k_grid(k, trees, record$n_ref)
  if (use_graph && any(grid < k)) abort("`ef` must be at least `k` (", k, ")")

  # One seed drawn here, and set again around every measurement, gives each
  # setting the same sampled rows and advances the caller's stream once.
  seed <- sample.int(.Machine$integer.max, 1L)
  tuned_on <- if (is.null(query)) "moved indexed rows" else "query rows"
  if (is.null(query)) query <- withr::with_seed(seed, moved_rows(x, record, n_sample))
  recall_args <- list(handle, x, query = query, k = k, n_sample = n_sample,
                      method = if (use_graph) "graph" else "forest")
  if (!is.null(n_threads)) recall_args$n_threads <- n_threads
  measure <- function(setting) {
    withr::with_seed(seed, do.call(annoy_recall, c(recall_args, stats::setNames(list(setting),
                                                                              knob))))
  }
  # annoy_recall() times one search right after its exact search has filled
  # the caches with other data; the time is taken again here as a search runs.
  queries <- NULL
  timed <- function(setting, use_graph) {
    search_seconds(handle, queries, k, use_graph, setting, n_threads)
  }
  recall <- seconds <- rep(NA_real_, length(grid))
  for (i in seq_along(grid)) {
    measured <- measure(grid[i])
    if (is.null(queries)) queries <- sampled_queries(query, measured$rows, record$n_dim)
    n_measured <- measured$n_sample
    recall[i] <- measured$recall
    seconds[i] <- timed(grid[i], use_graph)
    if (is.null(given) && (confirmed(recall[seq_len(i)], target) ||
                           levelled_off(recall[seq_len(i)], target))) {
      break
    }
  }
  measured <- !is.na(recall)
  table <- data.frame(grid[measured], recall = recall[measured],
                      seconds_per_query = seconds[measured])
  names(table)[1] <- knob
  verdict <- tuning_verdict(table, target, default_grid = is.null(given), knob = knob)
  if (!use_graph && isTRUE(record$graph) && is.null(handle$graph_error)) {
    graph_args <- utils::modifyList(recall_args, list(method = "graph"))
    graph <- withr::with_seed(seed, do.call(annoy_recall, graph_args))
    graph$seconds_per_query <- timed(graph$ef, TRUE)
    verdict$note <- paste0(verdict$note, graph_comparison(graph, table, target))
  }
  structure(c(list(table = table, knob = knob), verdict,
              list(target = target, k = k, n_sample = n_measured,
                   tuned_on = tuned_on, n_trees = record$n_trees)),
            class = "annoy_tuning")
}

# The timing of one setting: searches after the untimed one until both this
# many have run and this many seconds have passed.
timing_min_runs <- 3L
timing_min_seconds <- 0.2

# Seconds per row of annoy_search() searching `queries` in the index of
# `handle` (one file or shards) at `setting` (`ef` when `use_graph`, else
# `search_k`) on `n_threads`, in its own blocks.
search_seconds <- function(handle, queries, k, use_graph, setting, n_threads) {
  effort <- if (use_graph) list(method = "graph", ef = setting) else
    list(method = "forest", search_k = setting)
  run <- function() {
    do.call(annoy_search, c(list(handle, queries, k = k, n_threads = n_threads), effort))
  }
  median_run_seconds(run) / nrow(queries)
}

# The median seconds of a warm `run()`: one untimed run (the first pays for
# reading the files and filling the caches), then runs until at least
# `timing_min_runs` have run and `timing_min_seconds` have passed, so that
# neither the clock's grain nor one pause of the machine decides it. `clock`
# gives seconds since a fixed time.
median_run_seconds <- function(run, clock = precise_seconds) {
  run()
  runs <- numeric()
  started <- clock()
  repeat {
    began <- clock()
    run()
    ended <- clock()
    runs <- c(runs, ended - began)
    if (length(runs) >= timing_min_runs && ended - started >= timing_min_seconds) break
  }
  stats::median(runs)
}

# Seconds since the epoch, to the microsecond (proc.time() counts in
# milliseconds, as long as a sample's search at a low setting).
precise_seconds <- function() as.numeric(Sys.time())

# The rows of `query` that annoy_recall() sampled, as the matrix of doubles
# a search takes.
sampled_queries <- function(query, rows, n_dim) {
  queries <- as_query(query, n_dim)[rows, , drop = FALSE]
  storage.mode(queries) <- "double"
  queries
}

# Stand-ins for new queries when none are given: `n_sample` indexed rows
# drawn from R's random stream, each moved by 1.5 times its distance to its
# nearest other row, in a random direction among those to its nearest
# `moved_rows_span` rows (the directions along which the data lie). An
# indexed row is a node of the search graph and its own nearest
# neighbour, so the walk finds its neighbours far more easily than those of
# a new row; a moved row is no node, as a new query row is not. Measured
# against held-out rows at ef 10 and 20, the recall of moved rows was
# within 0.015 of theirs on Fashion-MNIST and on 32 dimensions around 200
# centres, where the indexed rows themselves overstated it by up to 0.15.
moved_rows_span <- 10L
moved_rows_reach <- 1.5

moved_rows <- function(x, record, n_sample) {
  reference <- indexed_rows(x, record)
  rows <- sort(sample.int(record$n_ref, min(n_sample, record$n_ref)))
  values <- reference[rows, , drop = FALSE]
  storage.mode(values) <- "double"
  span <- min(moved_rows_span, record$n_ref - 1L)
  nearest <- exact_knn(reference, values, span, "euclidean", rows,
                       min(block_rows$exact_search, record$n_ref))
  moved <- values
  for (i in seq_along(rows)) {
    towards <- reference[nearest[i, ], , drop = FALSE]
    storage.mode(towards) <- "double"
    towards <- sweep(towards, 2L, values[i, ])
    direction <- colSums(towards * stats::rnorm(span))
    length <- sqrt(sum(direction^2))
    if (length > 0) {
      moved[i, ] <- values[i, ] + direction / length * moved_rows_reach * sqrt(sum(towards[1, ]^2))
    }
  }
  moved
}

# NULL, or the settings to measure as sorted distinct positive integers.
check_grid <- function(grid, arg) {
  if (is.null(grid)) return(NULL)
  if (!is.numeric(grid) || !length(grid) ||
      !all(vapply(grid, is_whole_number, logical(1))) || any(grid < 1)) {
    abort("`", arg, "` must be NULL or a vector of positive whole numbers")
  }
  sort(unique(as.integer(grid)))
}

# The default grid of `ef`: from the larger of k and 10, doubling up to
# every row of the index.
ef_grid <- function(k, n_ref) {
  start <- max(k, 10L)
  grid <- start * 2^(0:8)
  as.integer(unique(pmin(c(grid[grid < n_ref], n_ref), n_ref)))
}

# For a forest tuned on an index that has a search graph, given the graph's
# recall at its default `ef` on the same rows: a note when the graph reaches
# the target in less time than the forest does (or at all, when the forest
# falls short), else "".
graph_comparison <- function(measured, table, target) {
  forest_best <- table$seconds_per_query[which(table$recall >= target)[1]]
  if (is.na(forest_best)) forest_best <- Inf
  if (measured$recall < target || measured$seconds_per_query >= forest_best) return("")
  sprintf(paste("; the index's search graph reaches it cheaper: recall %.3f at ef = %d,",
                "%.1f microseconds per query (search with method = \"auto\")"),
          measured$recall, measured$ef, 1e6 * measured$seconds_per_query)
}

# The default grid: k + 1 times the number of trees (8 when it is unknown),
# doubling up to every leaf of every tree (n_ref per tree) or 4096 times the
# start, whichever is less, with that cap as the last setting. A search
# collects at least search_k candidates and meets a row at most once per
# tree, so the start yields k + 1 distinct rows.
search_k_grid <- function(k, trees, n_ref) {
  start <- (k + 1) * (if (is.na(trees)) 8 else trees)
  cap <- start * 2^12
  if (!is.na(trees)) cap <- min(cap, max(start, n_ref * trees))
  cap <- min(cap, .Machine$integer.max)
  grid <- start * 2^(0:12)
  as.integer(unique(c(grid[grid < cap], cap)))
}

# Recall gains below this over a doubling count as no gain.
flat_gain <- 0.005

# The target reached by the last two settings.
confirmed <- function(recall, target) {
  n <- length(recall)
  n >= 2L && all(recall[c(n - 1L, n)] >= target)
}

# Below the target, and the last two doublings gained less than `flat_gain` each.
levelled_off <- function(recall, target) {
  n <- length(recall)
  n >= 3L && recall[n] < target && all(diff(recall[(n - 2L):n]) < flat_gain)
}

# The smallest setting from which on every measured one reaches the target,
# whether more trees would pay, and why. The default grid stops early only
# once the target is confirmed or the recall levels off, so a default grid
# that ends below the target without levelling off went up to its cap.
tuning_verdict <- function(table, target, default_grid, knob = "search_k") {
  reaching <- rev(cumprod(rev(table$recall >= target))) == 1
  settings <- table[[knob]]
  last <- nrow(table)
  graph <- knob == "ef"
  verdict <- function(best, more_trees, note) {
    stats::setNames(list(best, more_trees, note), c(knob, "more_trees", "note"))
  }
  if (any(reaching)) {
    best <- settings[which(reaching)[1]]
    confirmed_by <- sum(reaching) >= 2L
    return(verdict(best, FALSE,
                   paste0(knob, " = ", best, " reaches the target",
                          if (!confirmed_by) ", at the largest setting measured",
                          if (!graph) "; more trees are not needed")))
  }
  levelled <- levelled_off(table$recall, target)
  if (levelled || default_grid) {
    why <- if (levelled) {
      sprintf("recall levels off at %.3f, below the target", table$recall[last])
    } else {
      sprintf("the target is not reached even at %s = %d", knob, settings[last])
    }
    fix <- if (graph) {
      "; add the graph again with a larger degree or k (annoy_add_graph())"
    } else {
      "; rebuild with more trees (n_trees)"
    }
    return(verdict(NA_integer_, if (graph) NA else TRUE, paste0(why, fix)))
  }
  verdict(NA_integer_, NA,
          sprintf("recall is %.3f at %s = %d, below the target; measure larger %s values",
                  table$recall[last], knob, settings[last], knob))
}

#' @rdname annoy_tune
#' @param ... For `annoy_tune()`, not used: the arguments after `search_k` are
#'   given by name. Unused by `format()` and `print()`; passed to [plot()]
#'   by `plot()`.
#' @export
format.annoy_tuning <- function(x, ...) {
  table <- x$table
  knob <- tuning_knob(x)
  marks <- ifelse(!is.na(x[[knob]]) & table[[knob]] == x[[knob]], "  <-", "")
  rows <- sprintf("  %10d  %6.4f  %10.1f%s", table[[knob]], table$recall,
                  1e6 * table$seconds_per_query, marks)
  sampled <- switch(x$tuned_on %||% "indexed rows",
                 "query rows" = "query rows",
                 "moved indexed rows" = "indexed rows moved off themselves (no `query` given)",
                 "sampled rows")
  c(sprintf("<annoy_tuning> recall of the %d nearest neighbours of %d %s, target %.3f",
            x$k, x$n_sample, sampled, x$target),
    sprintf("  %10s  %6s  %10s", knob, "recall", "us/query"),
    rows,
    paste0("  ", x$note))
}

#' @rdname annoy_tune
#' @export
print.annoy_tuning <- function(x, ...) print_formatted(x, ...)

#' @rdname annoy_tune
#' @param y Unused.
#' @export
plot.annoy_tuning <- function(x, y, ...) {
  table <- x$table
  knob <- tuning_knob(x)
  micro <- 1e6 * table$seconds_per_query
  best <- !is.na(x[[knob]]) & table[[knob]] == x[[knob]]
  graphics::plot(micro, table$recall, type = "n",
                 log = if (all(micro > 0)) "x" else "",
                 ylim = range(c(table$recall, x$target, 1)),
                 xlab = "Microseconds per query", ylab = sprintf("Recall of %d neighbours", x$k),
                 main = "Recall against search time", ...)
  # The settings in increasing order; times measured on a busy machine may zigzag.
  graphics::lines(micro, table$recall, col = "grey")
  graphics::points(micro, table$recall, pch = ifelse(best, 19, 1))
  graphics::abline(h = x$target, lty = 2)
  graphics::text(micro, table$recall, labels = table[[knob]], pos = 4, cex = 0.8, xpd = TRUE)
  invisible(x)
}

# The setting a tuning varied: "search_k", or "ef" for a graph.
tuning_knob <- function(x) if (is.null(x$knob)) "search_k" else x$knob
