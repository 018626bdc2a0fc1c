# Progress of long calls, reported as messages of class "torvinex_progress".
progress_reporter <- function(label, total, verbose) {
  if (!verbose) return(NULL)
  started <- proc.time()[["elapsed"]]
  say <- function(text) {
    message(structure(class = c("torvinex_progress", "message", "condition"),
                      list(message = paste0(text, "\n"), call = NULL)))
  }
  last <- -1
  update <- function(stage, done) {
    if (identical(stage, "rows")) {
      quarter <- floor(4 * done / max(total, 1))
      if (quarter > last) {
        last <<- quarter
        say(sprintf("%s: %.0f of %.0f rows, %.1f s", label, done, total,
                    proc.time()[["elapsed"]] - started))
      }
    }
  }
  finish <- function(note = NULL) {
    say(sprintf("%s: done in %.1f s%s", label, proc.time()[["elapsed"]] - started,
                if (is.null(note)) "" else paste0(" (", note, ")")))
  }
  list(update = update, finish = finish)
}
