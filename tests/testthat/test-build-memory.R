# A build that runs out of address space while the index file grows fails
# with an R error and leaves no file behind, on one thread and on several
# (whose workers must release the node array's lock as they unwind), and an
# index file that cannot be mapped is an R error too. Each call runs in a
# child R process whose address space is limited to what it holds before
# the call and 40 MB more for a build (room for the threads' stacks, not for
# the index file of 66 MB), 5 MB more for an open of a 29 MB file.

skip_if(Sys.which("prlimit") == "", "prlimit is not available")
skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD")),
        "AddressSanitizer reserves more address space than the limit allows")

# Runs the R lines `setup` in a child R process, limits its address space to
# its size then plus `room` bytes, runs the expression `call` (a string) and
# returns what the child printed: "done" or "error: " and the message. The
# child's arguments are `args`.
limited_child <- function(dir, setup, call, room, args = character()) {
  script <- file.path(dir, "child.R")
  writeLines(c(
    "args <- commandArgs(TRUE)",
    "suppressMessages(library(torvinex))",
    setup,
    "invisible(gc())",
    "status <- readLines('/proc/self/status')",
    "size <- as.numeric(gsub('[^0-9]', '', grep('^VmSize', status, value = TRUE))) * 1024",
    sprintf("system(sprintf('prlimit --pid %%d --as=%%.0f', Sys.getpid(), size + %.0f))", room),
    sprintf("result <- tryCatch({ %s; 'done' },", call),
    "                   error = function(e) paste('error:', conditionMessage(e)))",
    "cat(result, '\\n')"), script)
  shown <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c(script, args),
                                    stdout = TRUE, stderr = TRUE))
  expect_null(attr(shown, "status"))
  paste(shown, collapse = "\n")
}

test_that("running out of memory while the index file grows is an R error", {
  dir <- withr::local_tempdir("memory-")
  for (threads in c("1", "2")) {
    out <- file.path(dir, "out")
    dir.create(out)
    shown <- limited_child(
      dir, "x <- bigmemory::as.big.matrix(matrix(rnorm(200000 * 16), ncol = 16))",
      paste("annoy_build(x, file.path(args[1], 'i.ann'), n_trees = 20, seed = 1,",
            "n_threads = as.integer(args[2]), graph = FALSE)"),
      40e6, c(out, threads))
    expect_match(shown, "error: Not enough memory to (grow the index file|build the index)",
                 label = threads)
    expect_identical(list.files(out, all.files = TRUE, no.. = TRUE), character(), label = threads)
    unlink(out, recursive = TRUE)
  }
})

test_that("an index file that cannot be mapped is an R error", {
  dir <- withr::local_tempdir("memory-")
  shown <- limited_child(
    dir, c("x <- matrix(rnorm(200000 * 16), ncol = 16)",
           "index <- annoy_build(x, file.path(args[1], 'i.ann'), n_trees = 5, seed = 1,",
           "                     graph = FALSE)",
           "rm(x)"),
    "annoy_open(index)", 5e6, dir)
  expect_match(shown, "error: Not enough memory to map the index file")
})
