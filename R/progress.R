# Progress of long calls, drawn by cli's progress bars. Everything a reporter
# shows is a message condition of class "torvinex_progress": cli's output is
# taken as it is emitted and signalled again with that class, so
# suppressMessages() silences all of it, withCallingHandlers() can take it,
# and nothing reaches standard output. Reporters are called on the R thread
# only (the native routines call them back from there).
#
# Where the console redraws a line (cli's "dynamic" output: a terminal, or
# options(cli.dynamic = TRUE)) a reporter redraws one line at most five
# times a second: the label, a bar, the percent, the rate and the time left
# while rows are processed, then a spinner with the seconds elapsed while
# the trees are built. Elsewhere (Rscript, logs, knitr) it writes a line at
# each tenth of the rows, with the same rate and time left, and one every
# ten seconds of the tree step, without a spinner or a carriage return.
# Either way nothing shows before cli's option `cli.progress_show_after`
# (2 s by default) has passed, and every line of a redrawn bar fits the
# console width (cli::console_width()); in a log the end line is written
# whole. Both end with the line of finish(). A refinement's reporter counts
# rounds instead of rows, without a bar or a percent (a refinement stops
# once a round changes little, mostly well before its most rounds): the
# round, the most there may be and the time those would take at most.

# Seconds between two redraws of a dynamic line: at most five a second.
progress_redraw_interval <- 0.2
# Seconds between two lines of the tree step in a log.
progress_log_interval <- 10
# The narrowest bar drawn; the line gives the bar what the other parts leave.
progress_min_bar <- 10L
progress_max_bar <- 30L
# Columns kept for the parts of a line other than the label and the bar:
# spaces, " 45%", " | 999k rows/s" and " | 59m 59s left".
progress_line_parts <- 36L
# Columns a line of rounds takes beside its label, which has no bar:
# ": round 10 of at most 10 | at most 59m 59s left".
progress_round_parts <- 47L

# Labels of the steps a function runs on its user's behalf: annoy_knn()
# builds an index in a temporary file whose name means nothing to its user.
progress_labels <- new.env(parent = emptyenv())

# Makes `label` the progress label of `step` ("build" or "search") until the
# calling function returns.
local_progress_label <- function(step, label, envir = parent.frame()) {
  previous <- progress_labels[[step]]
  progress_labels[[step]] <- label
  withr::defer(progress_labels[[step]] <- previous, envir = envir)
  invisible(label)
}

# The label a caller set for `step`, else `default`.
progress_label <- function(step, default) {
  label <- progress_labels[[step]]
  if (is.null(label)) default else label
}

# NULL when !verbose. Otherwise a reporter for a long call over `total` rows
# (or rounds, for `unit = "rounds"`):
#   reporter$update(stage, done, of = NA): stage "rows" (done = rows finished
#     so far, of `total`; `of`, the routine's count of the rows it runs, is
#     not needed) or "trees" (done = seconds since the tree step began), the
#     routines' one form of progress; may be called as often as every 0.1 s,
#     output is throttled here;
#   reporter$trees_done(): the tree step has ended (what follows, such as a
#     search graph, is not counted in its time);
#   reporter$finish(details = NULL): the last line, the label, the time taken
#     and that of the trees, and `details` (by default the row count), e.g.
#     "Building points.ann: done in 12.3 s (trees 9.8 s), 60,000 rows, 47 MiB".
# `log_lines = FALSE` keeps a log to the end line, for a step inside a
# longer call whose own lines tell the story.
# A reporter still drawing when the function that made it (`envir`) exits,
# as on an error, clears its line. `clock` gives the seconds elapsed since
# some fixed time.
progress_reporter <- function(label, total, verbose, envir = parent.frame(),
                              clock = elapsed_seconds, unit = "rows", log_lines = TRUE) {
  check_flag(verbose, "verbose")
  if (!verbose) return(NULL)
  check_string(label, "label")
  if (!is.numeric(total) || length(total) != 1L || is.na(total) || total < 0) {
    abort("`total` must be a number of rows")
  }
  dynamic <- cli::is_dynamic_tty()
  started <- clock()
  show_after <- getOption("cli.progress_show_after", 2)
  # The cli bar on show (NULL when none) and the environment its format is
  # evaluated in.
  bar <- NULL
  bar_envir <- new.env(parent = baseenv())
  stage_shown <- NA_character_
  shown_at <- -Inf
  tenths_shown <- 0L
  trees_started <- NA_real_
  trees_ended <- NA_real_
  finished <- FALSE

  # Starts the bar of `stage`, ending the one shown before.
  start_bar <- function(stage) {
    end_bar()
    stage_shown <<- stage
    format <- if (stage == "rows" && unit == "rounds") {
      "{cli::pb_extra$label}: {cli::pb_extra$rate} | {cli::pb_extra$left} left"
    } else if (stage == "rows") {
      "{cli::pb_extra$label} {cli::pb_extra$bar} {cli::pb_percent} | {cli::pb_extra$rate} | {cli::pb_extra$left} left"
    } else if (dynamic) {
      "{cli::pb_extra$label}: building trees {cli::pb_spin} {cli::pb_extra$trees}"
    } else {
      "{cli::pb_extra$label}: building trees, {cli::pb_extra$trees} so far"
    }
    bar <<- relay_progress(dynamic, cli::cli_progress_bar(
      total = if (stage == "rows") max(total, 1) else NA, format = format, clear = TRUE,
      extra = c(row_parts(0, 0), trees = ""), .auto_close = FALSE, .envir = bar_envir))
  }

  end_bar <- function() {
    if (is.null(bar)) return(invisible())
    id <- bar
    bar <<- NULL
    relay_progress(dynamic, cli::cli_progress_done(id = id, .envir = bar_envir))
    invisible()
  }

  # The parts of a rows line: the label and a bar sized to the console.
  row_parts <- function(done, elapsed) {
    width <- cli::console_width()
    # Rates over the first tenth of a second say little.
    rate <- if (elapsed >= 0.1) done / elapsed else NA
    left <- if (isTRUE(rate > 0)) format_left((total - done) / rate) else "?"
    if (unit == "rounds") {
      return(list(label = cli::ansi_strtrim(label, max(8L, width - progress_round_parts)),
                  bar = "", rate = sprintf("round %d of at most %d", round(done), round(total)),
                  left = paste("at most", left)))
    }
    label_width <- max(8L, width - progress_line_parts - progress_min_bar)
    shown_label <- cli::ansi_strtrim(label, label_width)
    bar_width <- max(progress_min_bar, min(progress_max_bar, width - progress_line_parts -
                                             cli::ansi_nchar(shown_label)))
    fraction <- if (total > 0) min(done / total, 1) else 1
    filled <- round(bar_width * fraction)
    list(label = shown_label,
         bar = paste0(strrep("=", filled), strrep("-", bar_width - filled)),
         rate = paste(if (is.na(rate)) "?" else format_rate(rate), "rows/s"),
         left = left)
  }

  draw <- function(done) {
    shown_at <<- clock()
    extra <- row_parts(done, shown_at - started)
    if (!is.na(trees_started)) extra$trees <- format_seconds(shown_at - trees_started)
    relay_progress(dynamic, cli::cli_progress_update(
      id = bar, set = if (stage_shown == "rows") min(max(done, 0), max(total, 1)) else 0,
      extra = extra, force = TRUE, .envir = bar_envir))
  }

  update_rows <- function(done) {
    if (clock() - started < show_after) return(invisible())
    tenth <- if (total > 0) floor(10 * min(done / total, 1) + 1e-9) else 10L
    due <- if (dynamic) {
      clock() - shown_at >= progress_redraw_interval || (tenth == 10L && tenths_shown < 10L)
    } else {
      log_lines && tenth > tenths_shown
    }
    if (!due) return(invisible())
    if (!identical(stage_shown, "rows")) start_bar("rows")
    tenths_shown <<- max(tenths_shown, tenth)
    draw(done)
  }

  update_trees <- function(done) {
    if (is.na(trees_started)) trees_started <<- clock() - max(done, 0)
    if (clock() - started < show_after) return(invisible())
    if (!dynamic && !log_lines) return(invisible())
    interval <- if (dynamic) progress_redraw_interval else progress_log_interval
    if (identical(stage_shown, "trees") && clock() - shown_at < interval) return(invisible())
    if (!identical(stage_shown, "trees")) start_bar("trees")
    draw(0)
  }

  update <- function(stage, done, of = NA) {
    if (finished) return(invisible())
    if (!is.numeric(done) || length(done) != 1L || is.na(done)) {
      abort("`done` must be a number")
    }
    switch(stage, rows = update_rows(done), trees = update_trees(done),
           abort("`stage` must be \"rows\" or \"trees\""))
    invisible()
  }

  trees_done <- function() {
    if (!is.na(trees_started) && is.na(trees_ended)) trees_ended <<- clock()
    end_bar()
  }

  finish <- function(details = NULL) {
    if (finished) return(invisible())
    finished <<- TRUE
    end_bar()
    now <- clock()
    trees_end <- if (is.na(trees_ended)) now else trees_ended
    text <- paste0(label, ": done in ", format_seconds(now - started),
                   if (!is.na(trees_started)) {
                     paste0(" (trees ", format_seconds(trees_end - trees_started), ")")
                   },
                   ", ", if (is.null(details)) paste(format_count(total), unit) else details)
    if (dynamic) text <- cli::ansi_strtrim(text, cli::console_width())
    signal_progress(paste0(text, "\n"))
    invisible()
  }

  withr::defer(if (!finished) {
    finished <<- TRUE
    end_bar()
  }, envir = envir)
  list(update = update, trees_done = trees_done, finish = finish)
}

elapsed_seconds <- function() proc.time()[["elapsed"]]

# The value of `expr`, a step with no rows to count, followed when `verbose`
# by a line "<label>: done in <time>".
timed_step <- function(label, verbose, expr) {
  if (!verbose) return(expr)
  started <- elapsed_seconds()
  value <- expr
  signal_progress(paste0(label, ": done in ", format_seconds(elapsed_seconds() - started), "\n"))
  value
}

# Evaluates `expr`, a call of cli's progress functions, signalling what cli
# writes as progress messages instead; outside a `dynamic` console, without
# the carriage returns of a line cleared for the next (a log keeps lines).
relay_progress <- function(dynamic, expr) {
  withCallingHandlers(expr, cliMessage = function(condition) {
    text <- conditionMessage(condition)
    if (!dynamic) text <- gsub("\r", "", text, fixed = TRUE)
    if (dynamic || grepl("[^ \n]", text)) signal_progress(text)
    invokeRestart("muffleMessage")
  })
}

# Signals one piece of progress output as a message condition; the default
# handler writes it to the console as it is (no newline added).
signal_progress <- function(text) {
  message(structure(class = c("torvinex_progress", "message", "condition"),
                    list(message = text, call = NULL)))
  # An interrupt that arrived while the report was shown (or that one of its
  # handlers raised) is taken here, in the body of the function reporting,
  # and not later in its clean-up on the way out, which it would stop half-way.
  cpp_take_interrupt()
}

format_count <- function(x) {
  format(round(x), big.mark = ",", scientific = FALSE, trim = TRUE)
}

# A rate in at most four characters and a unit: "850", "12k", "1.2M".
format_rate <- function(x) {
  units <- c("", "k", "M", "G")
  power <- if (x < 999.5) 0L else min(3L, floor(log10(x) / 3))
  value <- x / 1000^power
  paste0(if (power > 0L && value < 9.95) sprintf("%.1f", value) else sprintf("%.0f", value),
         units[power + 1L])
}

# Time left in at most seven characters: "45s", "12m 05s", "3h 20m".
format_left <- function(seconds) {
  whole <- round(seconds)
  if (whole < 60) return(sprintf("%ds", whole))
  if (whole < 3600) return(sprintf("%dm %02ds", whole %/% 60, whole %% 60))
  sprintf("%dh %02dm", min(whole %/% 3600, 99), (whole %/% 60) %% 60)
}

# "9.8 s" below a minute, then "12:05" and "1:02:05".
format_seconds <- function(seconds) {
  if (seconds < 60) return(sprintf("%.1f s", seconds))
  whole <- round(seconds)
  hours <- whole %/% 3600
  if (hours > 0) return(sprintf("%d:%02d:%02d", hours, (whole %/% 60) %% 60, whole %% 60))
  sprintf("%d:%02d", whole %/% 60, whole %% 60)
}
