# ccache, when installed. Files built on a precompiled header are cached only
# when ccache may overlook what it cannot see through one (the definitions
# and time macros inside it) and the header's fresh times: a clean build
# makes it just before the files that use it, and on a cache hit ccache
# writes it anew with the same bytes. The setting travels with each compile
# (through env: this ccache takes no settings on its command line), so any
# build of this tree gets it.

find_program(CCACHE_PROGRAM ccache)
find_program(ENV_PROGRAM env)
if(CCACHE_PROGRAM AND ENV_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${ENV_PROGRAM}"
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" "${CCACHE_PROGRAM}")
endif()
