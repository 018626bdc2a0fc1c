// The index library compiled for the instruction set of R's compiler flags.
#include "annoy/variant_prelude.h"

namespace torvinex {
namespace baseline {
#include "annoy/annoy_library.h"
}  // namespace baseline

const AnnoyVariant baseline_variant = make_variant<baseline::AnnoyLibrary>();

}  // namespace torvinex
