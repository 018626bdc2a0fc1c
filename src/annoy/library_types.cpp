// What the module reads off the index library's types: the node layout of
// each metric and the generator's default seed. Each variant computes them
// from its own copy of the library (they are the same in all), so that the
// library is compiled in the variants alone.
#include "annoy/library_types.h"

#include "annoy/variant.h"

namespace torvinex {

uint64_t library_default_seed() { return selected_variant().default_seed; }

NodeLayout node_layout(int metric, int n_dim) {
  return selected_variant().node_layout(metric, n_dim);
}

}  // namespace torvinex
