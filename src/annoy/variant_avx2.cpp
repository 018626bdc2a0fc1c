// The index library compiled for AVX2 with FMA. Only the library's code (the
// functions defined below the target pragma) uses these instructions; the
// standard library and the module's own code stay at the baseline, so nothing
// runs them on a CPU without AVX2 unless this variant was selected. The
// library picks its vector code by the ISA macros, which the pragma does not
// set in C++, so they are set around its header.
#include "annoy/variant_prelude.h"

#ifdef TORVINEX_X86_VARIANTS

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#ifndef __AVX__
#define __AVX__ 1
#define TORVINEX_UNDEF_AVX
#endif
#ifndef __SSE3__
#define __SSE3__ 1
#define TORVINEX_UNDEF_SSE3
#endif

namespace torvinex {
namespace avx2 {
#include "annoy/annoy_library.h"
}  // namespace avx2
}  // namespace torvinex

#ifdef TORVINEX_UNDEF_AVX
#undef __AVX__
#endif
#ifdef TORVINEX_UNDEF_SSE3
#undef __SSE3__
#endif
#pragma GCC pop_options

namespace torvinex {
const AnnoyVariant avx2_variant = make_variant<avx2::AnnoyLibrary>();
}  // namespace torvinex

#endif  // TORVINEX_X86_VARIANTS
