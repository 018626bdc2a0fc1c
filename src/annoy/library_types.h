// What the module reads off the index library's types: the node layout of
// an index of a metric and dimension, and the generator's default seed.
#ifndef TORVINEX_ANNOY_LIBRARY_TYPES_H
#define TORVINEX_ANNOY_LIBRARY_TYPES_H

#include "forest/node_layout.h"

#include <cstdint>

namespace torvinex {

// The node layout of an index of the metric with code `metric` and dimension
// `n_dim`: taken from the library's own node types, and computed as its
// index's constructor computes its node size and leaf capacity.
NodeLayout node_layout(int metric, int n_dim);

// The seed the library's own builds use when none is asked for.
uint64_t library_default_seed();

}  // namespace torvinex

#endif  // TORVINEX_ANNOY_LIBRARY_TYPES_H
