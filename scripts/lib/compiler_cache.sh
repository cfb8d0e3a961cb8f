# Settings for ccache (sourced, not run). Its cache stays in ccache's usual
# place, the user's own cache folder ($XDG_CACHE_HOME/ccache or
# ~/.cache/ccache, or CCACHE_DIR when set), so a fresh clone of the same
# sources, which is what CI builds, starts warm. Paths under the checkout are
# hashed relative to it and the working folder is left out of the hash, so
# two clones share hits. Settings already in the environment win.
#
#   use_compiler_cache <checkout root>
use_compiler_cache() {
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$1}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
}
