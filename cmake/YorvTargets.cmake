# Shared target settings. Sources are collected by folder so that a new file
# needs no edit of a build file.

function(yorv_collect_sources out_var)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      "${dir}/*.cpp" "${dir}/*.h")
    list(APPEND files ${found})
  endforeach()
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()

function(yorv_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# yorv_path_definitions(<target> <file> <definition>...): definitions that
# hold absolute paths (a helper program, a data folder), on the compile line
# of the one file of the target that uses them. On every file's line they
# would make two clones of the same sources compile all the target's files
# differently, and miss the compiler cache, which hashes each definition of
# a file built on a precompiled header.
function(yorv_path_definitions target file)
  get_filename_component(path "${file}" ABSOLUTE)
  set_property(SOURCE "${path}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS ${ARGN})
endfunction()

# Test programs are compiled for a short build, not for speed, which only the
# benchmarks measure: light optimisation and line tables instead of full
# debug information, so a failure's backtrace and a sanitizer's report still
# name files and lines. Most of a test file's compile time otherwise goes
# into optimising code that runs once and describing it to a debugger.
function(yorv_test_program_options target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O1;-g1>")
endfunction()
