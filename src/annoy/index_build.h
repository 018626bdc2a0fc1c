// Streams the rows of a reference big.matrix into an on-disk index, block by
// block, and builds its trees in the file.
#ifndef TORVINEX_ANNOY_INDEX_BUILD_H
#define TORVINEX_ANNOY_INDEX_BUILD_H

#include "annoy/library_error.h"
#include "engine/metric.h"
#include "engine/thread_runner.h"
#include "engine/rows.h"
#include "files/disk_space.h"
#include "forest/tree_step.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace torvinex {

struct BuildJob {
  std::string path;
  int n_trees;
  uint64_t seed;  // of the random projections
  int n_threads;  // threads adding rows and building trees
  // Trees built by workers from the seed and their own numbers, so that the
  // file is the same for every thread count; otherwise the library's
  // single-threaded build (used with one thread only).
  bool ordered_forest;
  int block_size;
  ProgressSink* progress;  // rows and the tree step; may be null
  bool name_failed_row = true;  // a failed row's message names the row
  // Refuses rows too small for the metric's distances (see RowSource::limit_values()).
  bool floor_rows = true;
};

// The generator's 64-bit seed of an R integer seed: a negative seed is
// sign-extended.
inline uint64_t sign_extended_seed(int seed) {
  return static_cast<uint64_t>(static_cast<int64_t>(seed));
}

// What a build made: an index of n_ref items of n_dim coordinates.
struct BuiltIndex {
  int n_ref;
  int n_dim;
};

// Builds the index of `metric` over `rows` at the job's path, after the
// checks of the rows' width and of the room the index needs.
BuiltIndex build_index(RowSource& rows, const Metric& metric, const BuildJob& job);

// Refuses a block size or tree count that the build cannot use, before the
// file at the target path is touched.
void check_build_arguments(int n_trees, int block_size);

// The estimated size of the index file of `n_rows` rows and `n_trees` trees
// (see check_build_size()), of nodes of `node_bytes` whose leaves hold up to
// `leaf_capacity` items, or of the metric's nodes of `n_dim` values. Refuses
// an index of more nodes than the library's 32-bit node numbers address.
double estimated_index_bytes(uint64_t n_rows, int n_trees, uint64_t node_bytes,
                             uint64_t leaf_capacity);
double estimated_index_bytes(const Metric& metric, int n_dim, uint64_t n_rows, int n_trees);

// Refuses a build that cannot fit: an index of more nodes than the library's
// 32-bit node numbers address, or one larger than the free space of the disk
// (estimated from the rows, the trees and the leaf size; the exact size
// depends on the trees).
void check_build_size(const std::string& path, uint64_t n_rows, int n_trees, uint64_t node_bytes,
                      uint64_t leaf_capacity);

// Stops the build with the message of its failing row, naming the row.
[[noreturn]] void stop_build_row(uint64_t row, const std::string& message);
[[noreturn]] void stop_disk_full(const std::string& path);

// Whether the build of Index runs its tree step on worker threads of its own
// (the ordered forest's policy), taking a TreeStep through set_tree_step().
template <typename Index, typename = void>
struct BuildsOnWorkers : std::false_type {};
template <typename Index>
struct BuildsOnWorkers<Index,
                       std::void_t<decltype(std::declval<Index&>().set_tree_step(TreeStep()))>>
    : std::true_type {};

// Reports the seconds the tree step has run since `started`.
void report_tree_step(ProgressSink& progress, std::chrono::steady_clock::time_point started);

// Runs the tree step of the library's single-threaded build. With a progress
// sink it runs on a thread of its own while the R thread shows it running;
// the step cannot be stopped, so an interrupt meanwhile is taken when it ends.
template <typename Index>
bool build_trees(Index& index, const BuildJob& job, char** error) {
  if (job.progress == nullptr) return index.build(job.n_trees, job.n_threads, error);
  bool built = false;
  std::atomic<bool> stop{false};  // the library's step does not watch it
  const auto started = std::chrono::steady_clock::now();
  run_workers(
      1, stop, [&] { built = index.build(job.n_trees, job.n_threads, error); },
      [&] { report_tree_step(*job.progress, started); });
  poll_user_interrupt();
  return built;
}

// Runs the tree step of an ordered forest on the job's threads while the R
// thread reports it, takes an interrupt (the workers stop at their next node)
// and stops it when the disk has filled.
template <typename Index>
bool build_trees_on_workers(Index& index, const BuildJob& job,
                            const DiskReservation& reservation, char** error) {
  const auto started = std::chrono::steady_clock::now();
  TreeStep step;
  step.n_threads = job.n_threads;
  step.tick = [&] {
    if (reservation.failed()) throw DiskFull();
    if (job.progress != nullptr) report_tree_step(*job.progress, started);
    poll_user_interrupt();
  };
  index.set_tree_step(std::move(step));
  return index.build(job.n_trees, job.n_threads, error);
}

// Builds an index of type Index (its metric, build policy and instruction set
// fixed by the type) from `rows`, writing it in place at `path`.
template <typename Index>
BuiltIndex build_annoy_index(const RowSource& rows, const BuildJob& job) {
  const uint64_t n_rows = rows.n_rows();
  const int n_dim = static_cast<int>(rows.n_cols());

  Index index(n_dim);
  index.set_seed(job.seed);

  // Worker threads cannot be unwound from the middle of the library's growth
  // of the file: their builds carry on in memory and fail at the next check.
  constexpr bool on_workers = BuildsOnWorkers<Index>::value;
  DiskReservation reservation(job.path, job.n_threads <= 1 && !on_workers);
  char* error = nullptr;
  try {
    if (!index.on_disk_build(job.path.c_str(), &error)) {
      fail_with_library_error("Failed to initialize Annoy on-disk build", error);
    }
    // Threads add rows side by side once the file holds a node for every
    // item: adding the last item first grows the file and the item count
    // once, so that each later add writes its own node and nothing shared.
    // One thread adds in row order, as the single-threaded build always has.
    const bool threaded_adds = job.n_threads > 1 && n_rows > 1;
    if (threaded_adds) {
      const std::vector<float> zeros(static_cast<size_t>(n_dim), 0.0f);
      if (!index.add_item(static_cast<int32_t>(n_rows - 1), zeros.data(), &error)) {
        fail_with_library_error("Failed to add an item to the Annoy index", error);
      }
    }
    const RowRun run{n_rows, job.block_size, threaded_adds ? job.n_threads : 1, job.progress};
    const uint64_t block_rows = static_cast<uint64_t>(job.block_size);
    run_rows(
        run,
        [&] {
          return [&, row = std::vector<float>(static_cast<size_t>(n_dim)),
                  reader = RowReader(rows)](uint64_t i) mutable {
            // A thread takes run_rows()'s blocks of rows whole, in order:
            // reading ahead stops at the end of its block.
            const uint64_t block_end = std::min(n_rows, (i / block_rows + 1) * block_rows);
            if (!reader.fill_row(i, row.data(), block_end)) {
              throw non_finite_row(rows);
            }
            if (reservation.failed()) throw DiskFull();
            char* add_error = nullptr;
            if (!index.add_item(static_cast<int32_t>(i), row.data(), &add_error)) {
              const std::string text =
                  add_error != nullptr ? add_error : "Failed to add an item to the Annoy index";
              std::free(add_error);
              throw RowError(text);
            }
          };
        },
        [&](uint64_t i, const std::string& message) {
          if (reservation.failed()) stop_disk_full(job.path);
          if (!job.name_failed_row) fail(message);
          stop_build_row(i, message);
        });
    if (reservation.failed()) throw DiskFull();
    error = nullptr;
    bool built;
    if constexpr (on_workers) {
      built = build_trees_on_workers(index, job, reservation, &error);
    } else {
      built = build_trees(index, job, &error);
    }
    if (!built) {
      if (reservation.failed()) stop_disk_full(job.path);
      fail_with_library_error("Failed to build the Annoy index", error);
    }
  } catch (const DiskFull&) {
    stop_disk_full(job.path);
  }
  std::free(error);
  if (reservation.failed()) stop_disk_full(job.path);
  index.unload();
  return BuiltIndex{static_cast<int>(n_rows), n_dim};
}

}  // namespace torvinex

#endif  // TORVINEX_ANNOY_INDEX_BUILD_H
