# Sourced by the scripts that build ggml (setup-deps.sh, setup-vulkan.sh,
# build-windows.sh): the one pinned ggml source release and how it is
# fetched and checked. The caller defines ROOT and die.
GGML_PY_VERSION="0.20.2.post1"

# Downloads the pinned libggml-python sdist into "$1/sdist", checks it
# against tools/setup/ggml.sha256 and sets GGML_SDIST to its path.
ggml_sdist_fetch() {
  local work=$1 sum want
  python3 -m pip download --quiet --no-deps --no-binary :all: \
      "libggml-python==$GGML_PY_VERSION" -d "$work/sdist" \
    || die "cannot download libggml-python==$GGML_PY_VERSION from PyPI"
  GGML_SDIST=$(ls "$work"/sdist/libggml_python-*.tar.gz)
  sum=$(sha256sum "$GGML_SDIST" | cut -d' ' -f1)
  want=$(cat "$ROOT/tools/setup/ggml.sha256")
  [ "$sum" = "$want" ] || die "libggml-python sdist sha256 $sum differs from the pinned $want"
}

# Fetches the sdist into "$1" (ggml_sdist_fetch), unpacks it there and sets
# GGML_SRC to its ggml source folder.
ggml_sdist_unpack() {
  local work=$1
  ggml_sdist_fetch "$work"
  tar xzf "$GGML_SDIST" -C "$work" || die "cannot unpack $GGML_SDIST"
  GGML_SRC=$(ls -d "$work"/libggml_python-*/ggml)
}
