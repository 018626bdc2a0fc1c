// The one way the engine runs work on threads: worker threads watched from
// the calling thread (R's), and on top of it the rows of a build, a search
// or a refinement pass in blocks, on the calling thread alone or on workers.
// Only the calling thread calls R: between blocks (one thread), or every few
// tens of milliseconds while workers run, it reports progress and polls for
// an interrupt. Workers share nothing
// mutable but the block counter, the first failure and what each row writes
// for itself, so the result of every row is the same whatever the thread
// count.
#ifndef TORVINEX_ENGINE_THREAD_RUNNER_H
#define TORVINEX_ENGINE_THREAD_RUNNER_H

#include "engine/interrupt.h"
#include "engine/progress_sink.h"
#include "engine/row_error.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace torvinex {

constexpr const char* kBlockSizeTooSmall = "`block_size` must be at least 1";

// The lowest failing row and its message. Blocks are handed out in row
// order and a worker stops at the first row at or after a recorded failure,
// so the row kept is the lowest failing row whatever the thread count.
class FirstFailure {
 public:
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

  uint64_t row() const { return row_.load(std::memory_order_acquire); }
  bool failed() const { return row() != kNone; }
  std::string message() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return message_;
  }
  void record(uint64_t row, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (row < row_.load(std::memory_order_relaxed)) {
      message_ = message;
      row_.store(row, std::memory_order_release);
    }
  }

 private:
  std::atomic<uint64_t> row_{kNone};
  mutable std::mutex mutex_;
  std::string message_;
};

// Worker threads that are told to stop and joined however the R thread
// leaves the scope (an interrupt, an error in a progress callback). A thread
// the system refuses to start stops and joins those already started and
// fails the call with thread_start_failure().
class WorkerThreads {
 public:
  // Threads whose stop is signalled through `stop`, which they watch.
  explicit WorkerThreads(std::atomic<bool>& stop) : stop_(stop) {}
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { stop_and_join(); }

  template <typename Function>
  void start(Function&& function) {
    try {
      threads_.emplace_back(std::forward<Function>(function));
    } catch (const std::system_error& error) {
      const size_t started = threads_.size();
      stop_and_join();
      throw std::runtime_error(thread_start_failure(started, error));
    }
  }
  void stop_and_join() {
    stop_.store(true);
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  static std::string thread_start_failure(size_t started, const std::system_error& error) {
    return "Could not start thread " + std::to_string(started + 1) + " (" +
           error.code().message() +
           "): the system allows this process no more threads; give a smaller `n_threads`, "
           "or raise the limit on processes (ulimit -u) or on memory (ulimit -v)";
  }

  std::vector<std::thread> threads_;
  std::atomic<bool>& stop_;
};

// Waits on the calling thread until `finished()` holds, calling `tick()`
// about every 50 ms meanwhile (and once at the end).
template <typename Finished, typename Tick>
void wait_ticking(std::mutex& mutex, std::condition_variable& changed, Finished&& finished,
                  Tick&& tick) {
  for (;;) {
    bool done;
    {
      std::unique_lock<std::mutex> lock(mutex);
      done = changed.wait_for(lock, std::chrono::milliseconds(50), finished);
    }
    tick();
    if (done) return;
  }
}

// The one thread runner: runs `work()` on `n_workers` threads while the
// calling thread (R's) calls `tick()` about every 50 ms, and returns once
// every worker has ended. Workers watch `stop`, raised when the run ends by
// an exception: the first one a worker lets out is rethrown on the calling
// thread once all have ended; one of `tick()` (an interrupt, a progress
// callback's error) stops and joins the workers and leaves as it came.
template <typename Work, typename Tick>
void run_workers(int n_workers, std::atomic<bool>& stop, Work&& work, Tick&& tick) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  std::exception_ptr failure;
  WorkerThreads threads(stop);
  for (int t = 0; t < n_workers; ++t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++running;
    }
    try {
      threads.start([&] {
        try {
          work();
        } catch (...) {
          std::lock_guard<std::mutex> lock(mutex);
          if (!failure) failure = std::current_exception();
          stop.store(true);
        }
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        changed.notify_one();
      });
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      --running;
      throw;
    }
  }
  wait_ticking(mutex, changed, [&] { return running == 0; }, tick);
  threads.stop_and_join();
  if (failure) std::rethrow_exception(failure);
}

struct RowRun {
  uint64_t n_rows;
  int block_size;  // at least 1
  int n_threads;   // at most this many threads; 1 runs on the R thread alone
  ProgressSink* progress;  // may be null
};

// Calls `process(row)` for rows 0 .. n_rows - 1 of each thread's worker, made
// by `make_worker()` on the thread that uses it. `process` throws RowError for
// a failing row. Returns normally when every row was processed; otherwise
// throws, on the R thread, `fail(row, message)` for the lowest failing row
// (fail must not return), or the interrupt. On worker threads any standard
// exception counts as the row's failure; on the R thread alone, exceptions
// other than RowError pass through unchanged.
template <typename MakeWorker, typename Fail>
void run_rows(const RowRun& run, MakeWorker&& make_worker, Fail&& fail) {
  const uint64_t block_rows = static_cast<uint64_t>(run.block_size);
  const uint64_t n_blocks = (run.n_rows + block_rows - 1) / block_rows;
  FirstFailure failure;

  if (run.n_threads <= 1 || n_blocks <= 1) {
    auto worker = make_worker();
    for (uint64_t block = 0; block < n_blocks; ++block) {
      const uint64_t start = block * block_rows;
      const uint64_t end = std::min(start + block_rows, run.n_rows);
      for (uint64_t row = start; row < end; ++row) {
        try {
          worker(row);
        } catch (const RowError& error) {
          fail(row, std::string(error.what()));
        }
      }
      if (run.progress != nullptr) {
        run.progress->report(ProgressSink::Stage::rows, static_cast<double>(end),
                             static_cast<double>(run.n_rows));
      }
      poll_user_interrupt();
    }
    return;
  }

  std::atomic<uint64_t> next_block{0};
  std::atomic<uint64_t> rows_done{0};
  std::atomic<bool> stop{false};
  const int n_workers =
      static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(run.n_threads), n_blocks));
  run_workers(
      n_workers, stop,
      [&] {
        try {
          auto worker = make_worker();
          while (!stop.load(std::memory_order_relaxed)) {
            const uint64_t block = next_block.fetch_add(1);
            const uint64_t start = block * block_rows;
            if (block >= n_blocks || start >= failure.row()) break;
            const uint64_t end = std::min(start + block_rows, run.n_rows);
            for (uint64_t row = start; row < end && row < failure.row(); ++row) {
              try {
                worker(row);
              } catch (const std::exception& error) {
                failure.record(row, error.what());
              }
            }
            rows_done.fetch_add(end - start);
          }
        } catch (const std::exception& error) {
          failure.record(0, error.what());
        }
      },
      [&] {
        if (run.progress != nullptr) {
          run.progress->report(ProgressSink::Stage::rows, static_cast<double>(rows_done.load()),
                               static_cast<double>(run.n_rows));
        }
        poll_user_interrupt();
      });
  if (failure.failed()) fail(failure.row(), failure.message());
}

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_THREAD_RUNNER_H
