# The header every file in bench/results/ begins with: five lines giving the
# date of the run, the commit measured, the command, the machine and its
# load. Each benchmark prints it before anything else (common.R does so for
# every script but those in child/), so that its output, pasted into a
# results file under the file's title, starts with it. Files of runs from
# before the scripts printed it carry the same five lines, from their own
# text, with "not recorded" where it does not say.

# The first line of `command`'s output, or NA when it fails or prints none.
first_output_line <- function(command, args) {
  out <- tryCatch(suppressWarnings(system2(command, args, stdout = TRUE, stderr = FALSE)),
                  error = function(e) character())
  if (length(out) && is.null(attr(out, "status"))) out[1] else NA_character_
}

# The commit of the checkout the scripts run from, and the torvinex they
# measure (the one installed in the library, which may have been built from
# another commit: its version and install time say which).
header_commit <- function(dir) {
  commit <- first_output_line("git", c("-C", shQuote(dir), "rev-parse", "--short", "HEAD"))
  changed <- first_output_line("git", c("-C", shQuote(dir), "status", "--porcelain",
                                        "--untracked-files=no"))
  built <- strsplit(c(utils::packageDescription("torvinex")$Built, "")[1], "; ")[[1]]
  installed <- sprintf("torvinex %s installed %s", utils::packageVersion("torvinex"),
                       if (length(built) >= 3) sub(":[0-9]+ UTC$", " UTC", built[3]) else
                         "at a time not recorded")
  checkout <- if (is.na(commit)) "checkout not recorded" else
    paste0("checkout at ", commit, if (!is.na(changed)) " with uncommitted changes")
  paste0(checkout, "; ", installed)
}

# The processor, its cores (and how many this process may run on) and memory.
header_machine <- function() {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  model <- if (length(cpu)) trimws(sub("^[^:]*:", "", cpu[1])) else "processor not recorded"
  cores <- parallel::detectCores()
  affinity <- parallel::mcaffinity()
  usable <- if (is.null(affinity)) cores else length(affinity)
  memory <- grep("^MemTotal:", readLines("/proc/meminfo"), value = TRUE)
  gb <- as.numeric(sub("^MemTotal:\\s+([0-9]+) kB$", "\\1", memory)) / 1024^2
  sprintf("%s, %d cores (%s), %.0f GB of memory", model, cores,
          if (usable < cores) paste(usable, "of them for this run") else "all of them for this run",
          gb)
}

# The header's lines for a run of `script` with `args`, started at `time`.
results_header <- function(script, args, time = Sys.time()) {
  command <- paste(c("Rscript", file.path("bench", basename(script)), args), collapse = " ")
  load <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3]
  c(paste0("- Date: ", format(time, "%Y-%m-%d, %H:%M UTC", tz = "UTC")),
    paste0("- Commit: ", header_commit(dirname(normalizePath(script)))),
    paste0("- Command: `", command, "`"),
    paste0("- Machine: ", header_machine()),
    paste0("- Load: ", paste(load, collapse = " "), " at the start (1, 5 and 15 minutes)"))
}
