// Everything a unit reads before it includes the index library inside a
// namespace of its own (see annoy_library.h): every system header that the
// library includes at R's compiler flags, so that its includes inside the
// namespace find them already read, and the module's headers that the
// library and the build policy use.
#ifndef TORVINEX_ANNOY_LIBRARY_PRELUDE_H
#define TORVINEX_ANNOY_LIBRARY_PRELUDE_H

#include "engine/thread_runner.h"
#include "files/disk_space.h"  // the library's file growth
#include "forest/forest_order.h"
#include "forest/tree_step.h"

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <limits>
#include <mutex>
#include <math.h>
#include <queue>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// The library's vector code, when R's compiler flags enable AVX.
#if defined(__GNUC__) && (defined(__AVX__) || defined(__AVX512F__))
#include <x86intrin.h>
#endif

// The index library prints its diagnostics through this sink (see Makevars);
// it must be declared before the library's header is read. The sink drops
// them: with the library's verbose mode off, every line it prints is the text
// of a failure that it also returns, and that text becomes the error; and
// the multi-threaded build may print from threads that must not call R.
void rcpp_annoy_printer(const char* format, ...);

#endif  // TORVINEX_ANNOY_LIBRARY_PRELUDE_H
