# Checks the Windows branches of the platform layer's files with MinGW,
# syntax only (CI has no Windows and no Qt built for it: the host's Qt
# headers stand in). Run with
#   cmake -DSOURCE_DIR=<project> "-DQT_INCLUDES=<dir>|<dir>…" -P win32_syntax.cmake
find_program(MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
if(NOT MINGW_CXX)
  message(FATAL_ERROR "x86_64-w64-mingw32-g++ is needed (scripts/setup installs g++-mingw-w64-x86-64-posix)")
endif()

string(REPLACE "|" ";" qt_dirs "${QT_INCLUDES}")
set(qt_flags)
foreach(dir IN LISTS qt_dirs)
  list(APPEND qt_flags -isystem "${dir}")
endforeach()

# The files with a Windows branch of their own.
set(files file_replacement.cpp temporary_files.cpp file_stamp.cpp file_lock.cpp)
foreach(file IN LISTS files)
  execute_process(
    COMMAND "${MINGW_CXX}" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DQT_CORE_LIB
      -I "${SOURCE_DIR}" ${qt_flags}
      "${SOURCE_DIR}/platform/${file}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "platform/${file} does not compile for Windows with ${MINGW_CXX}")
  endif()
endforeach()
message(STATUS "The platform layer's Windows branches compile: ${files}")
