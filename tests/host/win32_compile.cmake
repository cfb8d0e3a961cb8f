# Cross-compiles and links the Win32 host with MinGW against the engine's
# public header and a stub of the engine. Run with
#   cmake -DSOURCE_DIR=<project> -DOUTPUT_DIR=<dir> -P win32_compile.cmake
find_program(MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
find_program(MINGW_WINDRES NAMES x86_64-w64-mingw32-windres)
if(NOT MINGW_CXX OR NOT MINGW_WINDRES)
  message(FATAL_ERROR "x86_64-w64-mingw32-g++ and -windres are needed (scripts/setup installs g++-mingw-w64-x86-64-posix)")
endif()

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
set(win32 "${SOURCE_DIR}/host/win32")
execute_process(
  COMMAND "${MINGW_WINDRES}" -I "${win32}" -O coff -i "${win32}/runner.rc" -o "${OUTPUT_DIR}/runner.res.o"
  WORKING_DIRECTORY "${win32}"
  RESULT_VARIABLE rc_result)
if(NOT rc_result EQUAL 0)
  message(FATAL_ERROR "windres failed on runner.rc")
endif()

file(GLOB host_sources "${win32}/*.cpp")
execute_process(
  COMMAND "${MINGW_CXX}" -std=c++20 -Wall -Wextra -Werror -Wno-unused-parameter -municode -mwindows
    -I "${SOURCE_DIR}"
    ${host_sources}
    "${SOURCE_DIR}/host/native_plugins.cpp"
    "${SOURCE_DIR}/engine/engine_project.cpp"
    "${SOURCE_DIR}/tests/host/win32_engine_stub.cpp"
    "${OUTPUT_DIR}/runner.res.o"
    -static-libgcc -static-libstdc++
    -ldwmapi -lole32 -lshell32 -luser32 -ladvapi32
    -o "${OUTPUT_DIR}/yorv_messenger.exe"
  RESULT_VARIABLE cxx_result)
if(NOT cxx_result EQUAL 0)
  message(FATAL_ERROR "the Win32 host does not compile with ${MINGW_CXX}")
endif()
message(STATUS "Win32 host built: ${OUTPUT_DIR}/yorv_messenger.exe")

# The text helpers, run where wine is installed.
execute_process(
  COMMAND "${MINGW_CXX}" -std=c++20 -Wall -Wextra -Werror -Wno-unused-parameter
    -I "${SOURCE_DIR}"
    "${win32}/utils.cpp"
    "${SOURCE_DIR}/tests/host/win32_utils_check.cpp"
    "${SOURCE_DIR}/tests/host/win32_engine_stub.cpp"
    "${SOURCE_DIR}/engine/engine_project.cpp"
    -static -lshell32
    -o "${OUTPUT_DIR}/win32_utils_check.exe"
  RESULT_VARIABLE check_result)
if(NOT check_result EQUAL 0)
  message(FATAL_ERROR "the Win32 text helper check does not compile")
endif()
find_program(WINE NAMES wine wine64)
if(WINE)
  execute_process(
    COMMAND "${WINE}" "${OUTPUT_DIR}/win32_utils_check.exe" a "ü"
    RESULT_VARIABLE run_result
    OUTPUT_VARIABLE run_output
    ERROR_QUIET)
  if(NOT run_result EQUAL 0)
    message(FATAL_ERROR "the Win32 text helpers failed under wine:\n${run_output}")
  endif()
  message(STATUS "Win32 text helpers pass under wine")
else()
  message(STATUS "no wine here: the Win32 text helpers were compiled, not run")
endif()
