# What the package does as its namespace loads.
.onLoad <- function(libname, pkgname) {
  load_metric_table(asNamespace(pkgname))
  define_bioc_methods_when_loaded()
}
