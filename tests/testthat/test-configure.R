# The configure script of the source tree: a system without a usable xxHash
# is told which package to install before anything is compiled. Runs from
# a source checkout with gcc, where the compiler's search path can be
# rebuilt without the header.

configure <- test_path("..", "..", "configure")

# The folders gcc searches for <...> headers, in order.
gcc_include_dirs <- function() {
  lines <- system2("g++", c("-xc++", "-E", "-v", "/dev/null"), stdout = TRUE, stderr = TRUE)
  first <- grep("^#include <...> search starts here:", lines)
  last <- grep("^End of search list", lines)
  trimws(lines[seq_len(last - first - 1L) + first])
}

# Runs configure with the user's Makevars holding `cppflags`; returns its
# status and output.
run_configure <- function(cppflags) {
  dir <- withr::local_tempdir("configure-")
  makevars <- file.path(dir, "Makevars")
  writeLines(paste("CPPFLAGS =", cppflags), makevars)
  output <- suppressWarnings(system2(
    "sh", configure, stdout = TRUE, stderr = TRUE,
    env = c(paste0("R_MAKEVARS_USER=", makevars), paste0("TMPDIR=", dir))))
  list(status = attr(output, "status") %||% 0L, output = paste(output, collapse = "\n"),
       left = list.files(dir, all.files = TRUE, no.. = TRUE))
}

test_that("configure refuses a missing or too old xxHash, naming the packages to install", {
  skip_if_not(file.exists(configure), "no source tree")
  skip_if(Sys.which("g++") == "", "no gcc")
  dirs <- gcc_include_dirs()
  skip_if(!length(dirs) || !any(file.exists(file.path(dirs, "xxhash.h"))),
          "no xxhash.h on gcc's search path")

  # The search path with every folder that holds xxhash.h mirrored without it.
  mirrors <- withr::local_tempdir("include-")
  hidden <- dirs
  for (i in which(file.exists(file.path(dirs, "xxhash.h")))) {
    hidden[i] <- file.path(mirrors, i)
    dir.create(hidden[i])
    entries <- setdiff(list.files(dirs[i], all.files = TRUE, no.. = TRUE), "xxhash.h")
    file.symlink(file.path(dirs[i], entries), file.path(hidden[i], entries))
  }
  # An xxhash.h from before 0.8, without the XXH3 hash.
  old <- withr::local_tempdir("old-xxhash-")
  writeLines(c("typedef unsigned long long XXH64_hash_t;",
               "XXH64_hash_t XXH64(const void*, unsigned long, XXH64_hash_t);"),
             file.path(old, "xxhash.h"))

  cases <- list(
    list(cppflags = "", status = 0L, says = NULL),
    list(cppflags = paste(c("-nostdinc", paste("-isystem", hidden)), collapse = " "),
         status = 1L, says = "cannot find"),
    list(cppflags = paste0("-I", old), status = 1L, says = "xxHash 0.8 or later")
  )
  for (case in cases) {
    ran <- run_configure(case$cppflags)
    expect_identical(ran$status, case$status, label = case$cppflags)
    expect_identical(ran$left, "Makevars", label = case$cppflags)
    if (is.null(case$says)) next
    expect_match(ran$output, case$says, fixed = TRUE, label = case$cppflags)
    for (package in c("libxxhash-dev", "xxhash-devel", "brew install xxhash")) {
      expect_match(ran$output, package, fixed = TRUE, label = case$cppflags)
    }
  }
})
