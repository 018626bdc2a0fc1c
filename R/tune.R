#' Choose `search_k` for a target recall
#'
#' Measures the recall and the search time of one fixed sample of rows over
#' an increasing grid of `search_k` with [annoy_recall()], and reports the
#' smallest `search_k` that reaches `target` and whether a rebuild with more
#' trees would pay.
#'
#' By default the grid starts at `k + 1` times the number of trees (the
#' sampled rows are searched for `k + 1` neighbours, themselves included,
#' and this many candidates always hold that many distinct rows; 8 trees are
#' assumed when Annoy chose their number) and doubles, up to the point where
#' every leaf of every tree is inspected, or 4096 times the start. It stops early once the target is reached and
#' confirmed by the next setting, or once two doublings in a row gain less
#' than 0.005 below the target. The same rows are sampled for every setting:
#' the sample is drawn from R's random number stream once, so [set.seed()]
#' before the call repeats it.
#'
#' More trees would pay when the target is out of reach by `search_k` alone:
#' when the recall levels off below it, or when it is not reached even by
#' inspecting every leaf. Each setting repeats the exact search of
#' [annoy_recall()] over `x`, so on a large matrix keep `n_sample` small.
#'
#' @param index An index object, a handle from [annoy_open()], or the path of
#'   an index file.
#' @param x The indexed reference rows, in any form [annoy_build()] accepts;
#'   for `format()`, `print()` and `plot()`, an `annoy_tuning` object.
#' @param k Number of neighbours compared per row.
#' @param target The recall to reach, between 0 and 1.
#' @param n_sample Number of indexed rows sampled as queries.
#' @param search_k `NULL` for the grid above, or the `search_k` values to
#'   measure (all of them, in increasing order).
#' @param n_threads Threads for each search, passed to [annoy_recall()] when
#'   it takes them; `NULL` leaves its default.
#' @return An `annoy_tuning` object: a list with `table` (a data frame of
#'   `search_k`, `recall` and `seconds_per_query`, one row per setting
#'   measured), `search_k` (the smallest setting from which on every
#'   measured setting reaches the target, or `NA`), `more_trees` (`TRUE` when
#'   more trees would pay, `FALSE` when the target is reached, `NA` when a
#'   given grid ends below the target without showing which), `note` (the
#'   verdict in words), `target`, `k`, `n_sample` and `n_trees`. `plot()`
#'   draws the recall against the time per query, each point labelled with
#'   its `search_k`, with a dashed line at the target.
#' @seealso [annoy_recall()], [annoy_search()]
#' @examples
#' x <- matrix(rnorm(4000), 400, 10)
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(x, path, n_trees = 5, seed = 1)
#' tuning <- annoy_tune(index, x, k = 5, target = 0.9, n_sample = 50)
#' tuning
#' tuning$search_k
#' plot(tuning)
#' annoy_delete(path)
#' @export
annoy_tune <- function(index, x, k = 10, target = 0.95, n_sample = 200, search_k = NULL,
                       n_threads = NULL) {
  k <- check_count(k, "k")
  if (!is.numeric(target) || length(target) != 1L || is.na(target) || target <= 0 ||
      target > 1) {
    abort("`target` must be a number above 0 and at most 1")
  }
  n_sample <- check_count(n_sample, "n_sample")
  if (!is.null(search_k)) {
    if (!is.numeric(search_k) || !length(search_k) ||
        !all(vapply(search_k, is_whole_number, logical(1))) || any(search_k < 1)) {
      abort("`search_k` must be NULL or a vector of positive whole numbers")
    }
    search_k <- sort(unique(as.integer(search_k)))
  }
  if (!is.null(n_threads)) n_threads <- check_count(n_threads, "n_threads")

  handle <- if (inherits(index, "annoy_handle")) index else NULL
  if (is.null(handle)) {
    handle <- annoy_open(as_index(index))
    on.exit(annoy_close(handle), add = TRUE)
  }
  record <- handle$index
  trees <- if (record$n_trees > 0L) record$n_trees else NA_integer_
  grid <- if (is.null(search_k)) search_k_grid(k, trees, record$n_ref) else search_k
  given_grid <- !is.null(search_k)

  recall_args <- list(handle, x, k = k, n_sample = n_sample)
  if (!is.null(n_threads) && "n_threads" %in% names(formals(annoy_recall))) {
    recall_args$n_threads <- n_threads
  }
  # One seed drawn here, and set again around every measurement, gives each
  # setting the same sampled rows and advances the caller's stream once.
  seed <- sample.int(.Machine$integer.max, 1L)
  recall <- seconds <- rep(NA_real_, length(grid))
  for (i in seq_along(grid)) {
    measured <- withr::with_seed(seed, do.call(annoy_recall, c(recall_args, search_k = grid[i])))
    recall[i] <- measured$recall
    seconds[i] <- measured$seconds_per_query
    if (!given_grid && (confirmed(recall[seq_len(i)], target) ||
                        levelled_off(recall[seq_len(i)], target))) {
      break
    }
  }
  measured <- !is.na(recall)
  table <- data.frame(search_k = grid[measured], recall = recall[measured],
                      seconds_per_query = seconds[measured])
  verdict <- tuning_verdict(table, target, default_grid = !given_grid)
  structure(c(list(table = table), verdict,
              list(target = target, k = k, n_sample = n_sample, n_trees = record$n_trees)),
            class = "annoy_tuning")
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
tuning_verdict <- function(table, target, default_grid) {
  reaching <- rev(cumprod(rev(table$recall >= target))) == 1
  last <- table[nrow(table), ]
  if (any(reaching)) {
    best <- table$search_k[which(reaching)[1]]
    confirmed_by <- sum(reaching) >= 2L
    return(list(search_k = best, more_trees = FALSE,
                note = paste0("search_k = ", best, " reaches the target",
                              if (!confirmed_by) ", at the largest setting measured",
                              "; more trees are not needed")))
  }
  levelled <- levelled_off(table$recall, target)
  if (levelled || default_grid) {
    why <- if (levelled) {
      sprintf("recall levels off at %.3f, below the target", last$recall)
    } else {
      sprintf("the target is not reached even at search_k = %d", last$search_k)
    }
    return(list(search_k = NA_integer_, more_trees = TRUE,
                note = paste0(why, "; rebuild with more trees (n_trees)")))
  }
  list(search_k = NA_integer_, more_trees = NA,
       note = sprintf(paste("recall is %.3f at search_k = %d, below the target; measure",
                            "larger search_k values"), last$recall, last$search_k))
}

#' @rdname annoy_tune
#' @param ... Unused by `format()` and `print()`; passed to [plot()] by `plot()`.
#' @export
format.annoy_tuning <- function(x, ...) {
  table <- x$table
  marks <- ifelse(!is.na(x$search_k) & table$search_k == x$search_k, "  <-", "")
  rows <- sprintf("  %10d  %6.4f  %10.1f%s", table$search_k, table$recall,
                  1e6 * table$seconds_per_query, marks)
  c(sprintf("<annoy_tuning> recall of the %d nearest neighbours of %d sampled rows, target %.3f",
            x$k, x$n_sample, x$target),
    sprintf("  %10s  %6s  %10s", "search_k", "recall", "us/query"),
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
  micro <- 1e6 * table$seconds_per_query
  best <- !is.na(x$search_k) & table$search_k == x$search_k
  graphics::plot(micro, table$recall, type = "n",
                 log = if (all(micro > 0)) "x" else "",
                 ylim = range(c(table$recall, x$target, 1)),
                 xlab = "Microseconds per query", ylab = sprintf("Recall of %d neighbours", x$k),
                 main = "Recall against search time", ...)
  # The settings in increasing order; times measured on a busy machine may zigzag.
  graphics::lines(micro, table$recall, col = "grey")
  graphics::points(micro, table$recall, pch = ifelse(best, 19, 1))
  graphics::abline(h = x$target, lty = 2)
  graphics::text(micro, table$recall, labels = table$search_k, pos = 4, cex = 0.8, xpd = TRUE)
  invisible(x)
}
