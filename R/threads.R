# How many threads a call uses: the caller's count, or the default below,
# never more than the cores.

# The most threads a call may ask for; more is taken for a mistake.
max_threads <- 1024L

# Counts that are worked out once per session.
thread_cache <- new.env(parent = emptyenv())

# The cores of this machine that R may use, counted once per session: counting
# them takes parallelly a new process each time. parallelly's count honours
# the limits of a shared machine (cgroups, CPU affinity, job schedulers); its
# reading of option mc.cores is left out here, since the option is read at
# each call instead. Without parallelly, every core.
machine_cores <- function() {
  if (is.null(thread_cache$cores)) {
    n <- if (requireNamespace("parallelly", quietly = TRUE)) {
      counts <- parallelly::availableCores(which = "all")
      min(counts[names(counts) != "mc.cores"])
    } else {
      parallel::detectCores()
    }
    n <- suppressWarnings(as.integer(n)[1])
    thread_cache$cores <- if (is.na(n) || n < 1L) 1L else n
  }
  thread_cache$cores
}

# The threads of a call that does not say: option torvinex.n_threads, else
# option mc.cores (set to 1 on the workers of a future plan), else the cores.
# The options are read at each call, so changing them takes effect at once.
default_n_threads <- function() {
  chosen <- getOption("torvinex.n_threads")
  if (!is.null(chosen)) {
    return(check_n_threads(chosen, "getOption(\"torvinex.n_threads\")"))
  }
  n <- suppressWarnings(as.integer(getOption("mc.cores", machine_cores()))[1])
  if (is.na(n) || n < 1L) 1L else min(n, machine_cores())
}

# NULL (the default above) or a positive whole number of threads, at most
# max_threads, lowered to the cores: threads beyond them only share the cores
# and slow the work down.
check_n_threads <- function(n_threads, arg = "n_threads") {
  if (is.null(n_threads)) return(default_n_threads())
  n <- check_count(n_threads, arg)
  if (n > max_threads) {
    abort("`", arg, "` must be at most ", max_threads, " (this machine has ", machine_cores(),
          " cores)")
  }
  min(n, machine_cores())
}
