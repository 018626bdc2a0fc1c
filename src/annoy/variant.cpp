// The choice of the variant this CPU runs, what the module reads off the
// library's types through it, and the index library's diagnostic sink.
#include "annoy/variant.h"

#include "engine/failure.h"

// The index library's diagnostic sink (see library_prelude.h).
void rcpp_annoy_printer(const char* format, ...) { (void)format; }

namespace torvinex {
namespace {

#ifdef TORVINEX_X86_VARIANTS
bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool cpu_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}
#endif

// A package installed with TORVINEX_VARIANT set to one variant uses only that
// one, so that each can be tested on its own.
const AnnoyVariant& choose_variant() {
#if defined(TORVINEX_VARIANT_baseline) || !defined(TORVINEX_X86_VARIANTS)
  return baseline_variant;
#elif defined(TORVINEX_VARIANT_avx2)
  if (!cpu_has_avx2()) fail("This build of torvinex needs a CPU with AVX2 and FMA");
  return avx2_variant;
#elif defined(TORVINEX_VARIANT_avx512)
  if (!cpu_has_avx512()) fail("This build of torvinex needs a CPU with AVX-512");
  return avx512_variant;
#else
  if (cpu_has_avx512()) return avx512_variant;
  if (cpu_has_avx2()) return avx2_variant;
  return baseline_variant;
#endif
}

}  // namespace

const AnnoyVariant& selected_variant() {
  static const AnnoyVariant& variant = choose_variant();
  return variant;
}

NodeLayout node_layout(int metric, int n_dim) {
  return selected_variant().node_layout(metric, n_dim);
}

uint64_t library_default_seed() { return selected_variant().default_seed; }

}  // namespace torvinex
