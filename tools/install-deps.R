# Installs the R packages that torvinex needs, when they are missing or too
# old: Debian's prebuilt r-cran-* package (r-bioc-* for the Bioconductor
# packages) where apt can install it as root and its version suffices,
# otherwise from the repositories of getOption("repos") (or of the
# environment variable R_REPOS, which takes precedence), one package at a
# time, each named as it starts with the time it took. Does nothing when
# everything is present. Bioconductor's packages are not in CRAN-like
# repositories unless Bioconductor's are among them (as BiocManager sets
# them up); without apt they are installed from there or not at all.
#
# Usage: Rscript install-deps.R [--with-tests] [--check-library DIR] [PACKAGE ...]
#        Rscript install-deps.R --only-into DIR PACKAGE ...
# By default only what building and running torvinex takes (its imports and
# the headers it links to), as the demonstration needs. --with-tests adds
# what the tests, the vignette and the help pages use. Extra PACKAGE names
# are installed too. With --only-into, the PACKAGEs alone that DIR lacks are
# installed there, from the repositories (the benchmarks' peers, kept apart
# from the package's dependencies). With --check-library, DIR is also given
# BH with its headers, for R CMD check: Debian's r-cran-bh ships none (it
# relies on the system's Boost), which the check reports as an unused
# LinkingTo.

# Building and running: Imports and LinkingTo of DESCRIPTION.
runtime <- c(
  Rcpp = "1.0.7",
  RcppAnnoy = "0.0.21",
  bigmemory = "4.5.36",
  BH = "1.72.0",
  cli = "3.0.0",
  Matrix = "1.2.0",
  withr = "2.3.0"
)

# Tests, the vignette and the help pages: Suggests of DESCRIPTION, and roxygen2.
development <- c(
  testthat = "3.0.0",
  knitr = "1.30",
  rmarkdown = "2.5",
  roxygen2 = "7.1.0",
  future = "1.21.0",
  parallelly = "1.20.0",
  uwot = "0.1.10",
  bigstatsr = "1.5.0",
  igraph = "1.2.0",
  # The hand-offs to Bioconductor (BiocNeighbors 1.x) and Seurat.
  BiocNeighbors = "1.16.0",
  BiocParallel = "1.32.0",
  SingleCellExperiment = "1.20.0",
  bluster = "1.8.0",
  scran = "1.26.0",
  scater = "1.26.0",
  SeuratObject = "4.1.0",
  Seurat = "4.3.0"
)

# Packages that Debian names r-bioc-* rather than r-cran-*.
bioconductor <- c("BiocNeighbors", "BiocParallel", "SingleCellExperiment", "bluster", "scran",
                  "scater")

# Debian's name of an R package.
debian_name <- function(package) {
  paste0(if (package %in% bioconductor) "r-bioc-" else "r-cran-", tolower(package))
}

args <- commandArgs(trailingOnly = TRUE)
# The directory given after `option` (NULL when absent), taken out of `args`.
take_directory_option <- function(option) {
  flag <- which(args == option)
  if (!length(flag)) return(NULL)
  if (flag[1] == length(args)) stop(option, " needs a directory", call. = FALSE)
  value <- args[flag[1] + 1L]
  args <<- args[-c(flag[1], flag[1] + 1L)]
  value
}
check_library <- take_directory_option("--check-library")
only_into <- take_directory_option("--only-into")
with_tests <- "--with-tests" %in% args
extra <- setdiff(args, "--with-tests")
required <- if (with_tests) c(runtime, development) else runtime
if (length(extra)) {
  known <- c(runtime, development)
  extra_versions <- ifelse(extra %in% names(known), known[extra], "0")
  names(extra_versions) <- extra
  required <- c(required, extra_versions[setdiff(extra, names(required))])
}

satisfied <- function(package, version) {
  installed <- suppressWarnings(tryCatch(utils::packageVersion(package), error = function(e) NULL))
  !is.null(installed) && installed >= version
}

missing_packages <- function() {
  names(required)[!mapply(satisfied, names(required), required)]
}

apt_candidate <- function(package) {
  out <- suppressWarnings(system2("apt-cache", c("policy", debian_name(package)),
                                  stdout = TRUE, stderr = FALSE))
  line <- grep("Candidate:", out, value = TRUE)
  if (!length(line)) return(NA_character_)
  version <- sub("^\\s*Candidate:\\s*", "", line[1])
  if (identical(version, "(none)")) return(NA_character_)
  # Debian versions look like 1.0.10-1 or 0.4.1+ds-2: keep the upstream part.
  sub("[-+~].*$", "", version)
}

# The repositories to install from: R_REPOS when set, else the session's
# option, which must name a real repository rather than the "@CRAN@"
# placeholder of an R without a chosen mirror.
repositories <- function() {
  from_environment <- Sys.getenv("R_REPOS")
  if (nzchar(from_environment)) return(c(CRAN = from_environment))
  repos <- getOption("repos")
  repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
  if (!length(repos)) {
    stop("No package repository is set. Set one with options(repos = c(CRAN = \"URL\")) ",
         "in an Rprofile (such as the system's Rprofile.site), or in the environment ",
         "variable R_REPOS, and run again.", call. = FALSE)
  }
  repos
}

if (!is.null(only_into)) {
  dir.create(only_into, recursive = TRUE, showWarnings = FALSE)
  absent <- setdiff(extra, rownames(utils::installed.packages(lib.loc = only_into)))
  if (length(absent)) {
    utils::install.packages(absent, lib = only_into, repos = repositories(), quiet = TRUE)
  }
  absent <- setdiff(extra, rownames(utils::installed.packages(lib.loc = only_into)))
  if (length(absent)) stop("Could not install: ", paste(absent, collapse = ", "), call. = FALSE)
  quit(save = "no", status = 0)
}

# Whether `package` in `lib` (NULL: anywhere on the library path) has headers.
has_headers <- function(package, lib) {
  nzchar(system.file("include", package = package, lib.loc = lib))
}

if (!is.null(check_library) && !has_headers("BH", NULL) && !has_headers("BH", check_library)) {
  dir.create(check_library, recursive = TRUE, showWarnings = FALSE)
  message("Installing BH with its headers for the check")
  utils::install.packages("BH", lib = check_library, repos = repositories(), quiet = TRUE)
  if (!has_headers("BH", check_library)) stop("Could not install BH", call. = FALSE)
}

missing <- missing_packages()
if (!length(missing)) quit(save = "no", status = 0)

can_apt <- nzchar(Sys.which("apt-get")) && identical(unname(Sys.info()[["effective_user"]]), "root")
if (can_apt) {
  message("Updating Debian's package lists")
  system2("apt-get", c("update", "-qq"), stdout = FALSE)
  candidates <- vapply(missing, apt_candidate, character(1))
  usable <- !is.na(candidates) &
    mapply(function(have, need) package_version(have, strict = FALSE) >= need,
           ifelse(is.na(candidates), "0", candidates), required[missing])
  from_apt <- missing[usable %in% TRUE]
  if (length(from_apt)) {
    message("Installing from Debian: ", paste(from_apt, collapse = ", "))
    Sys.setenv(DEBIAN_FRONTEND = "noninteractive")
    system2("apt-get", c("install", "-y", "-qq", vapply(from_apt, debian_name, character(1))),
            stdout = FALSE)
  }
  missing <- missing_packages()
}

if (length(missing)) {
  repos <- repositories()
  lib <- .libPaths()[1]
  cores <- max(1L, parallel::detectCores())
  # Compiled packages build their sources on every core.
  if (!nzchar(Sys.getenv("MAKEFLAGS"))) Sys.setenv(MAKEFLAGS = paste0("-j", cores))
  message("Installing from ", paste(repos, collapse = ", "), ": ",
          paste(missing, collapse = ", "))
  for (i in seq_along(missing)) {
    # An earlier package may have brought this one as its dependency.
    if (satisfied(missing[i], required[[missing[i]]])) next
    message(sprintf("  [%d/%d] %s ...", i, length(missing), missing[i]))
    started <- proc.time()[["elapsed"]]
    utils::install.packages(missing[i], lib = lib, repos = repos, quiet = TRUE, Ncpus = cores)
    message(sprintf("  [%d/%d] %s %s in %.0f s", i, length(missing), missing[i],
                    if (satisfied(missing[i], required[[missing[i]]])) "installed" else "FAILED",
                    proc.time()[["elapsed"]] - started))
  }
}

still_missing <- missing_packages()
if (length(still_missing)) {
  from_bioconductor <- intersect(still_missing, bioconductor)
  stop("Could not install: ", paste(still_missing, collapse = ", "),
       if (length(from_bioconductor)) {
         paste0("; ", paste(from_bioconductor, collapse = ", "), " come from Bioconductor: ",
                "install Debian's ", paste(vapply(from_bioconductor, debian_name, character(1)),
                                           collapse = " "),
                " as root, or add Bioconductor's repositories to R_REPOS or the repos option")
       },
       call. = FALSE)
}
