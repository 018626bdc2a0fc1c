# Names of the distances an index can use and the codes the native routines take.
metric_codes <- c(euclidean = 1L, angular = 2L, manhattan = 3L, dot = 4L)

# The metric's code, refusing anything but one of the four names.
check_metric <- function(metric) {
  if (!is.character(metric) || length(metric) != 1L || is.na(metric) ||
      !metric %in% names(metric_codes)) {
    abort("`metric` must be one of ", paste0('"', names(metric_codes), '"', collapse = ", "))
  }
  metric_codes[[metric]]
}

# Whether distances are reported as 1 - cos (the angular index's d^2 / 2).
reports_cosine <- function(metric) identical(metric, "cosine")

# The index library's code of a metric name.
metric_code <- function(metric) if (reports_cosine(metric)) 2L else metric_codes[[metric]]
