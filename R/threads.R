# How many threads a call uses when the caller does not say.

# The cores R may use here: parallelly's count when it is installed (it
# honours option mc.cores, the limits of a shared machine and the one core of
# a future's worker), else option mc.cores, else every core.
default_n_threads <- function() {
  n <- if (requireNamespace("parallelly", quietly = TRUE)) {
    parallelly::availableCores()
  } else {
    getOption("mc.cores", parallel::detectCores())
  }
  n <- suppressWarnings(as.integer(n)[1])
  if (is.na(n) || n < 1L) 1L else n
}

# NULL (the default above) or a positive whole number of threads.
check_n_threads <- function(n_threads) {
  if (is.null(n_threads)) return(default_n_threads())
  check_count(n_threads, "n_threads")
}
