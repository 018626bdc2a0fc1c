// The reference the benchmarks measure torvinex against: a plain C++ program
// over the Annoy headers, with the same index type as the package (euclidean),
// compiled by the benchmark scripts with -O3 -march=native. It also finds
// exact neighbours by brute force for the recall figures.
//
//   limit build  DATA N D INDEX N_TREES SEED
//       adds the N x D float rows of DATA to an on-disk build at INDEX and
//       builds N_TREES trees; prints "build_seconds WALL CPU" (add_item + build).
//   limit search INDEX N D QUERIES M K SEARCH_K OUT
//       loads INDEX (mapping every page up front, so that no page fault lands
//       in the timing), finds the K nearest items of each of the M query rows with
//       get_nns_by_vector; prints "search_seconds WALL CPU" (the search loop only) and
//       writes the 1-based neighbour numbers (M x K int32, row-major) to OUT.
//   limit exact  DATA N D QUERIES M K OUT THREADS
//       exact K nearest rows of DATA for each query row, written like OUT above.
//
// DATA and QUERIES hold float32 values, row after row.
#include <cstddef>  // the Annoy headers use size_t without including it

#include <kissrandom.h>
#include <annoylib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using Index = Annoy::AnnoyIndex<int32_t, float, Annoy::Euclidean, Kiss64Random,
                                Annoy::AnnoyIndexSingleThreadedBuildPolicy>;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "limit: %s\n", message.c_str());
  std::exit(1);
}

std::vector<float> read_floats(const char* path, size_t count) {
  std::vector<float> values(count);
  FILE* file = std::fopen(path, "rb");
  if (!file) fail(std::string("cannot open ") + path);
  const size_t got = std::fread(values.data(), sizeof(float), count, file);
  std::fclose(file);
  if (got != count) fail(std::string("short read from ") + path);
  return values;
}

void write_ints(const char* path, const std::vector<int32_t>& values) {
  FILE* file = std::fopen(path, "wb");
  if (!file) fail(std::string("cannot create ") + path);
  const size_t put = std::fwrite(values.data(), sizeof(int32_t), values.size(), file);
  std::fclose(file);
  if (put != values.size()) fail(std::string("short write to ") + path);
}

// Wall-clock and CPU seconds (of the whole process) since construction.
struct Stopwatch {
  Stopwatch() : wall(std::chrono::steady_clock::now()), cpu(cpu_now()) {}
  static double cpu_now() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
  }
  void print(const char* label) const {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    std::printf("%s %.6f %.6f\n", label, elapsed, cpu_now() - cpu);
  }
  std::chrono::steady_clock::time_point wall;
  double cpu;
};

void check_annoy(bool ok, char* error, const char* what) {
  if (ok) return;
  std::string message = what;
  if (error) {
    message += ": ";
    message += error;
    std::free(error);
  }
  fail(message);
}

int run_build(char** argv) {
  const size_t n = std::stoul(argv[1]);
  const int d = std::stoi(argv[2]);
  const char* index_path = argv[3];
  const int n_trees = std::stoi(argv[4]);
  const uint64_t seed = static_cast<uint64_t>(std::stoll(argv[5]));
  const std::vector<float> data = read_floats(argv[0], n * d);

  Index index(d);
  index.set_seed(seed);
  char* error = nullptr;
  const Stopwatch stopwatch;
  check_annoy(index.on_disk_build(index_path, &error), error, "on_disk_build failed");
  for (size_t i = 0; i < n; ++i) {
    error = nullptr;
    check_annoy(index.add_item(static_cast<int32_t>(i), &data[i * d], &error), error,
                "add_item failed");
  }
  error = nullptr;
  check_annoy(index.build(n_trees, 1, &error), error, "build failed");
  index.unload();
  stopwatch.print("build_seconds");
  return 0;
}

int run_search(char** argv) {
  const char* index_path = argv[0];
  const int n = std::stoi(argv[1]);
  const int d = std::stoi(argv[2]);
  const size_t m = std::stoul(argv[4]);
  const int k = std::stoi(argv[5]);
  const int search_k = std::stoi(argv[6]);
  const std::vector<float> queries = read_floats(argv[3], m * d);

  Index index(d);
  char* error = nullptr;
  check_annoy(index.load(index_path, true, &error), error, "load failed");
  if (index.get_n_items() != n) fail("the index does not hold N items");

  std::vector<int32_t> result(m * k, 0);
  std::vector<int32_t> ids;
  std::vector<float> distances;
  ids.reserve(k);
  distances.reserve(k);
  // An untimed pass over the first queries warms the allocator and caches,
  // as a long-running searcher would have them.
  for (size_t q = 0; q < std::min<size_t>(m, 100); ++q) {
    ids.clear();
    distances.clear();
    index.get_nns_by_vector(&queries[q * d], k, search_k, &ids, &distances);
  }
  const Stopwatch stopwatch;
  for (size_t q = 0; q < m; ++q) {
    ids.clear();
    distances.clear();
    index.get_nns_by_vector(&queries[q * d], k, search_k, &ids, &distances);
    const size_t found = std::min(ids.size(), static_cast<size_t>(k));
    for (size_t j = 0; j < found; ++j) result[q * k + j] = ids[j] + 1;
  }
  stopwatch.print("search_seconds");
  index.unload();
  write_ints(argv[7], result);
  return 0;
}

// The k smallest (distance, row) pairs seen so far, in increasing order.
struct TopK {
  explicit TopK(int k) : k(k) {}
  void offer(float distance, int32_t row) {
    if (static_cast<int>(items.size()) == k && distance >= items.back().first) return;
    auto at = std::upper_bound(items.begin(), items.end(), std::make_pair(distance, row));
    items.insert(at, std::make_pair(distance, row));
    if (static_cast<int>(items.size()) > k) items.pop_back();
  }
  int k;
  std::vector<std::pair<float, int32_t>> items;
};

// Squared distances from one reference row to four query rows at once, so
// that four independent sums keep the vector units busy.
inline void four_distances(const float* x, const float* q0, const float* q1, const float* q2,
                           const float* q3, int d, float* out) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
#pragma omp simd reduction(+ : s0, s1, s2, s3)
  for (int j = 0; j < d; ++j) {
    const float a = x[j] - q0[j], b = x[j] - q1[j], c = x[j] - q2[j], e = x[j] - q3[j];
    s0 += a * a;
    s1 += b * b;
    s2 += c * c;
    s3 += e * e;
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

int run_exact(char** argv) {
  const size_t n = std::stoul(argv[1]);
  const int d = std::stoi(argv[2]);
  const size_t m = std::stoul(argv[4]);
  const int k = std::stoi(argv[5]);
  const int n_threads = std::max(1, std::stoi(argv[7]));
  const std::vector<float> data = read_floats(argv[0], n * d);
  std::vector<float> queries = read_floats(argv[3], m * d);
  // Pads the queries to a multiple of four rows; padded rows are never reported.
  const size_t m_padded = (m + 3) / 4 * 4;
  queries.resize(m_padded * d, 0.0f);

  std::vector<int32_t> result(m * k, 0);
  const size_t block = 32;  // query rows that share one pass over the reference
  const size_t n_blocks = (m_padded + block - 1) / block;
  auto work = [&](int thread) {
    float dist[4];
    for (size_t b = thread; b < n_blocks; b += n_threads) {
      const size_t q_start = b * block;
      const size_t q_end = std::min(q_start + block, m_padded);
      std::vector<TopK> best(q_end - q_start, TopK(k));
      for (size_t r = 0; r < n; ++r) {
        const float* x = &data[r * d];
        for (size_t q = q_start; q < q_end; q += 4) {
          four_distances(x, &queries[q * d], &queries[(q + 1) * d], &queries[(q + 2) * d],
                         &queries[(q + 3) * d], d, dist);
          for (int t = 0; t < 4; ++t) best[q - q_start + t].offer(dist[t], static_cast<int32_t>(r));
        }
      }
      for (size_t q = q_start; q < std::min(q_end, m); ++q) {
        const auto& items = best[q - q_start].items;
        for (size_t j = 0; j < items.size(); ++j) result[q * k + j] = items[j].second + 1;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < n_threads; ++t) threads.emplace_back(work, t);
  work(0);
  for (auto& thread : threads) thread.join();
  write_ints(argv[6], result);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "build" && argc == 8) return run_build(argv + 2);
  if (mode == "search" && argc == 10) return run_search(argv + 2);
  if (mode == "exact" && argc == 10) return run_exact(argv + 2);
  std::fprintf(stderr,
               "usage: limit build DATA N D INDEX N_TREES SEED\n"
               "       limit search INDEX N D QUERIES M K SEARCH_K OUT\n"
               "       limit exact DATA N D QUERIES M K OUT THREADS\n");
  return 2;
}
