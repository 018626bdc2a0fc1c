# The peers of bench/peers.R from Debian's python3 packages: pynndescent,
# hnswlib and faiss (HNSWFlat and IVFFlat). peers.R runs this script once
# per method, data set and thread count, with /usr/bin/python3 and without
# the OpenBLAS tuning variables; it prints what it timed, line by line, and
# writes the neighbours it found (0-based int32, one query row after
# another) beside the data for peers.R to score.
#
# Usage: peers.py METHOD THREADS DIR N D M K KNN_K LADDER
#   METHOD   pynndescent, hnswlib, faiss-hnsw or faiss-ivf
#   DIR      holds reference.f32 (N x D), query.f32 (M x D) and truth.i32
#            (M x K, 0-based), float32 and int32 row after row; the results
#            go to DIR/METHOD-THREADS-<setting number>.i32, and the kNN
#            graph of the reference rows (KNN_K neighbours besides the row
#            itself, when KNN_K > 0) to DIR/METHOD-THREADS-knn.i32
#   LADDER   the search settings, comma separated, cheapest first (epsilon,
#            ef, efSearch or nprobe); the ladder stops once recall passes
#            0.995 on this script's own count (peers.R scores every file)
# Output lines: "available yes|no REASON", "blas ...", "build SECONDS",
# "knn SECONDS", "search SETTING SECONDS".
import os
import sys
import time

method, threads = sys.argv[1], int(sys.argv[2])
folder = sys.argv[3]
n, d, m, k, knn_k = (int(a) for a in sys.argv[4:9])
ladder = [float(s) for s in sys.argv[9].split(",")]
stop_at = 0.995

# numba reads its thread count when it is first imported.
os.environ["NUMBA_NUM_THREADS"] = str(threads)
os.environ["OMP_NUM_THREADS"] = str(threads)

try:
    import numpy as np
    if method == "pynndescent":
        import pynndescent
    elif method == "hnswlib":
        import hnswlib
    else:
        import faiss
except ImportError as missing:
    print("available no", missing)
    sys.exit(0)
print("available yes")


def blas_in_use():
    """The BLAS library numpy loaded, and OpenBLAS's kernel when it is one."""
    (np.ones((64, 64)) @ np.ones((64, 64))).sum()
    paths = sorted({line.split()[-1] for line in open("/proc/self/maps") if "blas" in line})
    kernel = "no OpenBLAS kernel"
    import ctypes
    for path in paths:
        try:
            name = ctypes.CDLL(path).openblas_get_corename
            name.restype = ctypes.c_char_p
            kernel = "OpenBLAS kernel " + name().decode()
        except (OSError, AttributeError):
            pass
    return " ".join(paths) + "; " + kernel


print("blas", blas_in_use())


def read(name, dtype, rows, cols):
    return np.fromfile(os.path.join(folder, name), dtype=dtype).reshape(rows, cols)


reference = read("reference.f32", np.float32, n, d)
query = read("query.f32", np.float32, m, d)
truth = read("truth.i32", np.int32, m, k)
warm = query[: min(200, m)]


def own_recall(found):
    hits = sum(len(set(found[i, :k]) & set(truth[i])) for i in range(m))
    return hits / (m * k)


def write(found, label):
    path = os.path.join(folder, "%s-%d-%s.i32" % (method, threads, label))
    np.ascontiguousarray(found, dtype=np.int32).tofile(path)


def without_self(found, rows):
    """Each row's KNN_K neighbours other than itself (its last when absent)."""
    kept = np.empty((found.shape[0], knn_k), dtype=np.int32)
    for i in range(found.shape[0]):
        others = found[i][found[i] != rows[i]]
        kept[i] = others[:knn_k]
    return kept


if method == "pynndescent":
    # The defaults: 30 neighbours, its forest of random-projection trees and
    # neighbour descent; the kNN graph is the build's own, its first knn_k
    # besides the row; prepare() adds what its queries walk. Its queries of
    # a batch run on one thread unless parallel_batch_queries says so.
    start = time.perf_counter()
    index = pynndescent.NNDescent(reference, n_jobs=threads, random_state=42,
                                  parallel_batch_queries=threads > 1)
    knn_seconds = time.perf_counter() - start
    graph = index.neighbor_graph[0]
    start = time.perf_counter()
    index.prepare()
    print("build", knn_seconds + time.perf_counter() - start)
    if knn_k > 0:
        print("knn", knn_seconds)
        write(without_self(graph, np.arange(n)), "knn")

    def search(rows, epsilon):
        return index.query(rows, k=k, epsilon=epsilon)[0]
elif method == "hnswlib":
    start = time.perf_counter()
    index = hnswlib.Index(space="l2", dim=d)
    index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=42)
    index.set_num_threads(threads)
    index.add_items(reference, np.arange(n))
    print("build", time.perf_counter() - start)
    if knn_k > 0:
        # The graph of every row by its own search at ef 2 x (knn_k + 1);
        # peers.R adds the build's seconds to these.
        index.set_ef(2 * (knn_k + 1))
        start = time.perf_counter()
        found, _ = index.knn_query(reference, k=knn_k + 1)
        print("knn", time.perf_counter() - start)
        write(without_self(found.astype(np.int32), np.arange(n)), "knn")

    def search(rows, ef):
        index.set_ef(int(ef))
        return index.knn_query(rows, k=k)[0]
else:
    faiss.omp_set_num_threads(threads)
    start = time.perf_counter()
    if method == "faiss-hnsw":
        index = faiss.IndexHNSWFlat(d, 16)
        index.add(reference)
    else:
        # k-means on a sample of 40 rows a list (faiss warns below 39), not
        # its default of up to 256: with the reference BLAS, the default
        # training of 1,000,000 rows takes minutes.
        quantizer = faiss.IndexFlatL2(d)
        index = faiss.IndexIVFFlat(quantizer, d, 1024)
        sample = np.random.default_rng(42).choice(n, min(n, 40 * 1024), replace=False)
        index.train(reference[np.sort(sample)])
        index.add(reference)
    print("build", time.perf_counter() - start)

    def search(rows, setting):
        if method == "faiss-hnsw":
            index.hnsw.efSearch = int(setting)
        else:
            index.nprobe = int(setting)
        return index.search(rows, k)[1]

for number, setting in enumerate(ladder):
    search(warm, setting)
    start = time.perf_counter()
    found = search(query, setting)
    print("search", setting, time.perf_counter() - start, flush=True)
    write(found, str(number))
    if own_recall(found) >= stop_at:
        break
