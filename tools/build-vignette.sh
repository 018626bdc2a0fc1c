#!/usr/bin/env bash
# Rebuilds the prebuilt vignette under inst/doc from vignettes/torvinex.Rmd:
# the HTML, a copy of the source and its R code. R CMD INSTALL of a checkout
# installs these, so that vignette("torvinex") works without R CMD build,
# and the tarball of tools/check.sh (R CMD build --no-build-vignettes)
# carries them as they are. Installs what the vignette
# uses first, including the suggested uwot for its pictures and igraph for
# its clustering, and renders it against this checkout installed into a
# temporary library.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
Rscript "$root/tools/install-deps.R" knitr rmarkdown uwot igraph

work="$(mktemp -d "${TMPDIR:-/tmp}/torvinex-vignette.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/lib" "$work/render"
MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}" \
  R CMD INSTALL --no-docs --no-multiarch -l "$work/lib" "$root" > "$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  exit 1
}
cp "$root/vignettes/torvinex.Rmd" "$work/render/"
cd "$work/render"
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript -e '
  rmarkdown::render("torvinex.Rmd", quiet = TRUE)
  invisible(knitr::purl("torvinex.Rmd", output = "torvinex.R", quiet = TRUE))
'
mkdir -p "$root/inst/doc"
cp torvinex.html torvinex.R "$root/inst/doc/"
cp "$root/vignettes/torvinex.Rmd" "$root/inst/doc/"
echo "Wrote inst/doc/torvinex.html, torvinex.Rmd and torvinex.R"
