// Everything a variant unit includes before it opens its namespace: the
// module's own headers and every system header that the index library
// includes, so that the library's includes inside the namespace find them
// already read.
#ifndef TORVINEX_VARIANT_PRELUDE_H
#define TORVINEX_VARIANT_PRELUDE_H

#include "annoy/library_prelude.h"
#include "annoy/variant.h"

#ifdef TORVINEX_X86_VARIANTS
#include <x86intrin.h>
#endif

#endif  // TORVINEX_VARIANT_PRELUDE_H
