// Everything a variant unit includes before it opens its namespace: the
// module's own headers and every system header that the index library
// includes, so that the library's includes inside the namespace find them
// already read.
#ifndef TORVINEX_VARIANT_PRELUDE_H
#define TORVINEX_VARIANT_PRELUDE_H

#include "forest_order.h"
#include "variant.h"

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

#ifdef TORVINEX_X86_VARIANTS
#include <x86intrin.h>
#endif

#endif  // TORVINEX_VARIANT_PRELUDE_H
