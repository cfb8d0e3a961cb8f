# The program's version, kept in one place: the version block of the
# program's resources (host/win32/runner.rc), which Windows shows as the
# program's properties. Read before project(), so that the project, the
# packages and the metadata all carry it.
#
#   YORV_VERSION          "1.0.0+26": the product version as written there
#   YORV_VERSION_NUMBERS  "1.0.0.26": the same as CMake's version numbers

file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../host/win32/runner.rc" yorv_version_line
  REGEX "VALUE \"ProductVersion\", \"[^\"]+\"")
if(NOT yorv_version_line MATCHES "\"ProductVersion\", \"(([0-9]+)\\.([0-9]+)\\.([0-9]+)\\+([0-9]+))\"")
  message(FATAL_ERROR "host/win32/runner.rc names no ProductVersion of the form 1.2.3+4")
endif()
set(YORV_VERSION "${CMAKE_MATCH_1}")
set(YORV_VERSION_NUMBERS "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}.${CMAKE_MATCH_5}")
unset(yorv_version_line)
