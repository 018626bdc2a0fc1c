# Progress of long calls. Everything a reporter shows is a message condition
# of class "torvinex_progress", so suppressMessages() silences all of it,
# withCallingHandlers() can take it, and nothing reaches standard output.
#
# Plain conditions rather than progressr: progressr's progression conditions
# are not messages (suppressMessages() would not silence them) and show
# nothing until the user registers a handler, so `verbose = TRUE` would need
# more than the argument. What it adds, progress carried back from future
# workers, is not needed here: workers write their rows straight into the
# outputs, and the parent reports each range as it comes back. So no
# dependency for it.
#
# In an interactive console (or with options(torvinex.progress_bar = TRUE))
# a reporter redraws one line with "\r": a bar with percent, rate and time
# left while rows are processed, then a spinner with the seconds elapsed
# while the trees are built. Elsewhere (scripts, logs, knitr) it writes a few
# plain lines: at 25, 50, 75 and 100% of the rows and when the tree step
# begins. Both end with the line of finish().

# Seconds between two redraws of the bar: at most five a second.
progress_redraw_interval <- 0.2
progress_bar_width <- 24L
progress_spinner <- c("|", "/", "-", "\\")

# NULL when !verbose. Otherwise a reporter for a long call over `total` rows:
#   reporter$update(stage, done): stage "rows" (done = rows finished so far, of
#     total) or "trees" (done = seconds since the tree step began); may be
#     called as often as every 0.1 s, output is throttled here;
#   reporter$finish(note = NULL): the last line, `note` (by default the label
#     and the row count) followed by the time taken and that of the trees,
#     e.g. "Built 60,000 rows x 784 in 12.3 s (trees 9.8 s)".
progress_reporter <- function(label, total, verbose) {
  check_flag(verbose, "verbose")
  if (!verbose) return(NULL)
  check_string(label, "label")
  if (!is.numeric(total) || length(total) != 1L || is.na(total) || total < 0) {
    abort("`total` must be a number of rows")
  }
  bar <- isTRUE(getOption("torvinex.progress_bar", interactive()))
  clock <- function() proc.time()[["elapsed"]]
  started <- clock()
  drawn_at <- -Inf
  width <- 0L
  quarters_shown <- 0L
  trees_started <- NA_real_
  spins <- 0L
  finished <- FALSE

  # Redraws the bar's line, padded to cover the previous one.
  redraw <- function(text, end = "") {
    padding <- strrep(" ", max(0L, width - nchar(text)))
    width <<- max(width, nchar(text))
    drawn_at <<- clock()
    signal_progress(paste0("\r", text, padding, end))
  }

  update_rows <- function(done) {
    done <- min(max(done, 0), total)
    fraction <- if (total > 0) done / total else 1
    elapsed <- clock() - started
    if (bar) {
      if (clock() - drawn_at < progress_redraw_interval && fraction < 1) return(invisible())
      filled <- round(progress_bar_width * fraction)
      # Rates over the first tenth of a second say little.
      rate <- if (elapsed >= 0.1) done / elapsed else NA
      left <- if (isTRUE(rate > 0)) (total - done) / rate else NA
      redraw(paste0(label, " [", strrep("=", filled), strrep(".", progress_bar_width - filled),
                    "] ", sprintf("%3.0f%%", 100 * fraction),
                    if (!is.na(rate)) paste0("  ", format_count(rate), " rows/s"),
                    if (!is.na(left)) paste0("  ", format_seconds(left), " left")))
      return(invisible())
    }
    quarter <- floor(4 * fraction + 1e-9)
    if (quarter <= quarters_shown) return(invisible())
    quarters_shown <<- quarter
    signal_progress(sprintf("%s: %3.0f%% (%s of %s rows) in %s\n", label, 25 * quarter,
                            format_count(done), format_count(total), format_seconds(elapsed)))
  }

  update_trees <- function(done) {
    first <- is.na(trees_started)
    if (first) trees_started <<- clock() - max(done, 0)
    if (bar) {
      if (!first && clock() - drawn_at < progress_redraw_interval) return(invisible())
      spins <<- spins + 1L
      redraw(paste0(label, " ", progress_spinner[(spins - 1L) %% 4L + 1L], " building trees, ",
                    format_seconds(clock() - trees_started)))
    } else if (first) {
      signal_progress(paste0(label, ": building trees\n"))
    }
  }

  update <- function(stage, done) {
    if (finished) return(invisible())
    if (!is.numeric(done) || length(done) != 1L || is.na(done)) {
      abort("`done` must be a number")
    }
    switch(stage, rows = update_rows(done), trees = update_trees(done),
           abort("`stage` must be \"rows\" or \"trees\""))
    invisible()
  }

  finish <- function(note = NULL) {
    if (finished) return(invisible())
    finished <<- TRUE
    now <- clock()
    text <- paste0(if (is.null(note)) paste0(label, ": ", format_count(total), " rows") else note,
                   " in ", format_seconds(now - started),
                   if (!is.na(trees_started)) paste0(" (trees ", format_seconds(now - trees_started), ")"))
    if (bar && width > 0L) redraw(text, end = "\n") else signal_progress(paste0(text, "\n"))
    invisible()
  }

  list(update = update, finish = finish)
}

# Signals one piece of progress output as a message condition; the default
# handler writes it to the console as it is (no newline added).
signal_progress <- function(text) {
  message(structure(class = c("torvinex_progress", "message", "condition"),
                    list(message = text, call = NULL)))
}

format_count <- function(x) {
  format(round(x), big.mark = ",", scientific = FALSE, trim = TRUE)
}

# "9.8 s" below a minute, then "12:05" and "1:02:05".
format_seconds <- function(seconds) {
  if (seconds < 60) return(sprintf("%.1f s", seconds))
  whole <- round(seconds)
  hours <- whole %/% 3600
  if (hours > 0) return(sprintf("%d:%02d:%02d", hours, (whole %/% 60) %% 60, whole %% 60))
  sprintf("%d:%02d", whole %/% 60, whole %% 60)
}
