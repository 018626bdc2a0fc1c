# A build that runs out of address space while the index file grows fails
# with an R error and leaves no file behind, on one thread and on several
# (whose workers must release the node array's lock as they unwind), and an
# index file that cannot be mapped is an R error too. Each call runs in a
# child R process whose address space is limited to what it holds before
# the call and 40 MB more for a build (room for the threads' stacks, not for
# the index file of 66 MB), 5 MB more for an open of a 29 MB file.

test_that("running out of memory while the index file grows is an R error", {
  skip_if(Sys.which("prlimit") == "", "prlimit is not available")
  skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD")),
          "AddressSanitizer reserves more address space than the limit allows")
  dir <- withr::local_tempdir("memory-")
  script <- file.path(dir, "build.R")
  writeLines(c(
    "args <- commandArgs(TRUE)",
    "suppressMessages(library(torvinex))",
    "x <- bigmemory::as.big.matrix(matrix(rnorm(200000 * 16), ncol = 16))",
    "invisible(gc())",
    "status <- readLines('/proc/self/status')",
    "size <- as.numeric(gsub('[^0-9]', '', grep('^VmSize', status, value = TRUE))) * 1024",
    "system(sprintf('prlimit --pid %d --as=%.0f', Sys.getpid(), size + 40e6))",
    "result <- tryCatch({",
    "  annoy_build(x, file.path(args[1], 'i.ann'), n_trees = 20, seed = 1,",
    "              n_threads = as.integer(args[2]), graph = FALSE)",
    "  'built'",
    "}, error = function(e) paste('error:', conditionMessage(e)))",
    "cat(result, '\\n')"), script)
  for (threads in c("1", "2")) {
    out <- file.path(dir, "out")
    dir.create(out)
    shown <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                      c(script, out, threads), stdout = TRUE, stderr = TRUE))
    expect_null(attr(shown, "status"), label = threads)
    expect_match(paste(shown, collapse = "\n"), "error: Not enough memory to (grow the index file|build the index)",
                 label = threads)
    expect_identical(list.files(out, all.files = TRUE, no.. = TRUE), character(), label = threads)
    unlink(out, recursive = TRUE)
  }
})

test_that("an index file that cannot be mapped is an R error", {
  skip_if(Sys.which("prlimit") == "", "prlimit is not available")
  skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD")),
          "AddressSanitizer reserves more address space than the limit allows")
  dir <- withr::local_tempdir("memory-")
  script <- file.path(dir, "open.R")
  writeLines(c(
    "suppressMessages(library(torvinex))",
    "x <- matrix(rnorm(200000 * 16), ncol = 16)",
    "index <- annoy_build(x, file.path(commandArgs(TRUE)[1], 'i.ann'), n_trees = 5, seed = 1,",
    "                     graph = FALSE)",
    "rm(x)",
    "invisible(gc())",
    "status <- readLines('/proc/self/status')",
    "size <- as.numeric(gsub('[^0-9]', '', grep('^VmSize', status, value = TRUE))) * 1024",
    "system(sprintf('prlimit --pid %d --as=%.0f', Sys.getpid(), size + 5e6))",
    "result <- tryCatch({ annoy_open(index); 'opened' },",
    "                   error = function(e) paste('error:', conditionMessage(e)))",
    "cat(result, '\\n')"), script)
  shown <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c(script, dir),
                                    stdout = TRUE, stderr = TRUE))
  expect_null(attr(shown, "status"))
  expect_match(paste(shown, collapse = "\n"), "error: Not enough memory to map the index file")
})
