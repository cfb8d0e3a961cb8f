# ccache, when installed. Files built on a precompiled header are cached only
# when ccache may overlook what it cannot see through one (the definitions
# and time macros inside it) and the header's fresh times: a clean build
# makes it just before the files that use it, and on a cache hit ccache
# writes it anew with the same bytes. The settings travel with each compile,
# so any build of this tree gets them; sloppiness already set is kept.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(sloppiness "pch_defines,time_macros,include_file_mtime,include_file_ctime")
  if(DEFINED ENV{CCACHE_SLOPPINESS} AND NOT "$ENV{CCACHE_SLOPPINESS}" STREQUAL "")
    string(PREPEND sloppiness "$ENV{CCACHE_SLOPPINESS},")
  endif()
  find_program(ENV_PROGRAM env)
  if(ENV_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER "${ENV_PROGRAM}" "CCACHE_SLOPPINESS=${sloppiness}" "${CCACHE_PROGRAM}")
  else()
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND}" -E env "CCACHE_SLOPPINESS=${sloppiness}" "${CCACHE_PROGRAM}")
  endif()
endif()
