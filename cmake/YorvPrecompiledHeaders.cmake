# Precompiled headers. Most of a file's compile time goes into parsing the
# Qt, QCoro and standard headers nearly every file includes; they are parsed
# once into a precompiled header that whole groups of targets reuse. GCC
# takes a precompiled header only where it was made with the same flags and
# the same definitions of the macros it looks at (-fPIC for libraries, -fPIE
# for programs; libmpv's -D_REENTRANT; the Qt modules QtTest looks for), so
# each group's header is made by a holder target that has that group's flags
# and links nothing of its own. The sources still include what they use; a
# build with -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON checks that they do.
#
#   yorv_precompile_headers(<target> <group>)
#
# Groups:
#   LIBRARY   libraries: Qt's core classes, QCoro's task, the standard library
#   MEDIA     libraries built with libmpv's flags: LIBRARY's headers
#   INTERFACE the application library, which has by far the most files, on a
#             header of its own: LIBRARY's headers and the widgets
#   PROGRAM   programs: LIBRARY's headers
#   TEST      test programs, which all link the test support: INTERFACE's
#             headers, GoogleTest and QtTest, with the test programs' options
#   BENCH     benchmarks that link the test support: TEST's headers, with the
#             usual options

set(YORV_PCH_LIBRARY
  <algorithm> <atomic> <chrono> <exception> <functional> <memory> <optional>
  <stdexcept> <utility> <vector>
  <QByteArray> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QJsonArray>
  <QJsonDocument> <QJsonObject> <QJsonValue> <QList> <QObject> <QPointer>
  <QSet> <QString> <QStringList> <QTimer> <QUrl> <QVariant> <QCoroTask>)
set(YORV_PCH_INTERFACE ${YORV_PCH_LIBRARY}
  <QApplication> <QColor> <QEvent> <QHBoxLayout> <QImage> <QLabel> <QPainter>
  <QPixmap> <QPushButton> <QVBoxLayout> <QWidget>)
set(YORV_PCH_TEST ${YORV_PCH_INTERFACE}
  <gtest/gtest.h> <QTemporaryDir> <QTest>)

# A header that does not fit would be skipped without a word and the build
# would only get slower: it stops the build instead.
set(YORV_PCH_OPTIONS -Werror=invalid-pch)

# The holder of a group: a target of its kind with one empty file, whose
# flags come from the packages every target of the group links (for the
# tests, those the test support links). Made on first use, once the packages
# are found.
function(yorv_pch_holder group out_var)
  string(TOLOWER "yorv_pch_${group}" holder)
  set(${out_var} ${holder} PARENT_SCOPE)
  if(TARGET ${holder})
    return()
  endif()
  set(source "${CMAKE_BINARY_DIR}/pch/${holder}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "int main() { return 0; }\n")
  if(group MATCHES "^(PROGRAM|TEST|BENCH)$")
    add_executable(${holder} "${source}")
    set_target_properties(${holder} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/pch")
  else()
    add_library(${holder} STATIC "${source}")
  endif()
  yorv_target_defaults(${holder})
  target_compile_options(${holder} PRIVATE ${YORV_PCH_OPTIONS})
  target_link_libraries(${holder} PRIVATE Qt6::Core QCoro6::Core)
  if(group MATCHES "^(MEDIA|TEST|BENCH)$")
    target_link_libraries(${holder} PRIVATE PkgConfig::MPV)
  endif()
  if(group STREQUAL "TEST")
    yorv_test_program_options(${holder})
  endif()
  if(group MATCHES "^(TEST|BENCH)$")
    if(NOT TARGET GTest::gtest)
      find_package(GTest REQUIRED)
    endif()
    target_link_libraries(${holder} PRIVATE Qt6::Gui Qt6::Widgets Qt6::Network Qt6::Test GTest::gtest)
    target_precompile_headers(${holder} PRIVATE ${YORV_PCH_TEST})
  else()
    target_precompile_headers(${holder} PRIVATE ${YORV_PCH_LIBRARY})
  endif()
endfunction()

function(yorv_precompile_headers target group)
  target_compile_options(${target} PRIVATE ${YORV_PCH_OPTIONS})
  if(group STREQUAL "INTERFACE")
    target_precompile_headers(${target} PRIVATE ${YORV_PCH_INTERFACE})
  else()
    yorv_pch_holder(${group} holder)
    target_precompile_headers(${target} REUSE_FROM ${holder})
  endif()
endfunction()
