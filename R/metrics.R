# Names of the distances an index can use and the codes the native routines
# take. "cosine" is stored and searched as the library's angular index and
# reported as 1 - cos (as uwot and RcppHNSW do) rather than as the angular
# distance sqrt(2 - 2 cos); the routines do the conversion. "correlation" is
# the same over rows centred by their own means as they are read, which
# makes 1 - cos equal to 1 - Pearson's r. The native code holds the one
# table of them, read as the package loads.
metric_codes <- NULL

metric_names <- NULL

# Reads the native table of metrics into the namespace as it loads.
load_metric_table <- function(namespace) {
  codes <- cpp_metric_table()
  assign("metric_codes", codes, envir = namespace)
  assign("metric_names", names(codes), envir = namespace)
}

# The metric's code, refusing anything but one of the metric names.
check_metric <- function(metric) metric_code(check_choice(metric, metric_names, "metric"))

metric_code <- function(metric) metric_codes[[metric]]

# One of `choices`, refusing anything else with a message that lists them and
# names the one a misspelt, abbreviated or capitalised value stands for.
check_choice <- function(x, choices, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    abort("`", arg, "` must be one of ", paste0('"', choices, '"', collapse = ", "),
          closest_choice(x, choices))
  }
  x
}

# "; did you mean ...?" naming the one choice that starts with `x` or is at
# most two edits away from it (ignoring case), or "" when there is none.
closest_choice <- function(x, choices) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) return("")
  given <- tolower(x)
  close <- choices[nchar(given) >= 2L & startsWith(choices, given)]
  if (!length(close)) {
    edits <- drop(utils::adist(given, choices))
    close <- choices[edits <= 2L & edits == min(edits)]
  }
  if (length(close) != 1L) return("")
  paste0('; did you mean "', close, '"?')
}
