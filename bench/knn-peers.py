# The kNN graph of every row by a peer library, for bench/knn-peers.R: reads
# float32 rows (row after row) from DATA, finds each row's K nearest other
# rows and writes them (0-based int32, row after row) to OUT, printing
# "seconds WALL" for the graph alone.
#   pynndescent: the default NNDescent (30 neighbours), its first K after
#     the row itself; numba's compilation is run first on a small sample and
#     left out of the time.
#   hnswlib: an index of M 16 and ef_construction 200 built, then every row
#     queried at ef max(EF, K + 1) for K + 1 neighbours, the row dropped.
# Usage: python3 knn-peers.py pynndescent|hnswlib DATA N D K THREADS OUT [EF]
import sys
import time

import numpy as np


def drop_self(neighbours, k):
    rows = np.arange(neighbours.shape[0])[:, None]
    kept = np.empty((neighbours.shape[0], k), dtype=np.int32)
    for i in range(neighbours.shape[0]):
        others = neighbours[i][neighbours[i] != rows[i, 0]]
        kept[i] = others[:k]
    return kept


def by_pynndescent(x, k, threads):
    import pynndescent
    pynndescent.NNDescent(x[:2000], n_jobs=threads, random_state=1)
    start = time.perf_counter()
    index = pynndescent.NNDescent(x, n_jobs=threads, random_state=1)
    neighbours = index.neighbor_graph[0]
    return neighbours, time.perf_counter() - start


def by_hnswlib(x, k, threads, ef):
    import hnswlib
    start = time.perf_counter()
    index = hnswlib.Index(space="l2", dim=x.shape[1])
    index.init_index(max_elements=x.shape[0], M=16, ef_construction=200, random_seed=1)
    index.add_items(x, num_threads=threads)
    index.set_ef(max(ef, k + 1))
    neighbours, _ = index.knn_query(x, k=k + 1, num_threads=threads)
    return neighbours, time.perf_counter() - start


def main():
    peer, path, n, d, k, threads, out = sys.argv[1:8]
    n, d, k, threads = int(n), int(d), int(k), int(threads)
    x = np.fromfile(path, dtype=np.float32).reshape(n, d)
    if peer == "pynndescent":
        neighbours, seconds = by_pynndescent(x, k, threads)
    elif peer == "hnswlib":
        ef = int(sys.argv[8]) if len(sys.argv) > 8 else 32
        neighbours, seconds = by_hnswlib(x, k, threads, ef)
    else:
        sys.exit("unknown peer: " + peer)
    drop_self(np.asarray(neighbours), k).tofile(out)
    print("seconds %.3f" % seconds)


if __name__ == "__main__":
    main()
