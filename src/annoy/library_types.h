// The node layout of an index of a metric and dimension, taken from the
// index library's own node types.
#ifndef TORVINEX_ANNOY_LIBRARY_TYPES_H
#define TORVINEX_ANNOY_LIBRARY_TYPES_H

#include "forest/node_layout.h"

namespace torvinex {

// The node layout of an index of the metric with code `metric` and dimension
// `n_dim`: taken from the library's own node types, and computed as its
// index's constructor computes its node size and leaf capacity.
NodeLayout node_layout(int metric, int n_dim);

}  // namespace torvinex

#endif  // TORVINEX_ANNOY_LIBRARY_TYPES_H
