// The index library compiled for AVX-512F (which includes FMA). As for the
// AVX2 variant, only the library's code uses these instructions and its ISA
// macro is set around its header.
#include "annoy/variant_prelude.h"

#ifdef TORVINEX_X86_VARIANTS

#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#ifndef __AVX512F__
#define __AVX512F__ 1
#define TORVINEX_UNDEF_AVX512F
#endif

namespace torvinex {
namespace avx512 {
#include "annoy/annoy_library.h"
}  // namespace avx512
}  // namespace torvinex

#ifdef TORVINEX_UNDEF_AVX512F
#undef __AVX512F__
#endif
#pragma GCC pop_options

namespace torvinex {
const AnnoyVariant avx512_variant = make_variant<avx512::AnnoyLibrary>();
}  // namespace torvinex

#endif  // TORVINEX_X86_VARIANTS
