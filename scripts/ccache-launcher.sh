# Sourced by the scripts that make a build directory of their own: sets
# `launcher` to the CMake options that put ccache in front of the compilers
# when ccache is there (empty otherwise), which keeps a second build cheap.
# Paths are taken relative to the checkout, so another clone hits the same
# cache.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
fi
