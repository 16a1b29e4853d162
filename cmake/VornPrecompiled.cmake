# Precompiled headers: most of a small file's compile time goes to parsing the
# standard library, json, fmt, GoogleTest and Qt. Each of them is parsed once
# per family of targets and build, into a header the family's files reuse.
#
# A precompiled header serves only compiles with the very flags it was made
# with (optimisation level, sanitizers, NDEBUG, and the macros its headers
# test), so there is one per family:
#   product     the programs and libraries
#   test        test code (VORN_TEST_CODE_OPTIONS)
#   qtcore      Qt code without widgets, and its tests (qtcore_test)
#   qt          the widgets, and their tests (qt_test)
# Each target names its family where it is declared (vorn_library and
# vorn_test take FAMILY, other targets call vorn_pch_family); targets with
# flags of their own (the data-path libraries, fuzzers) and test code without
# GoogleTest name none and compile without one.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON turns them off; the tree builds alike
# without them, so every file includes what it uses.
#
# Only system headers are listed (by <name>), so the generated header reads
# alike in every folder and a clone elsewhere compiles it, and every file after
# it, from the cache (ccache's pch sloppiness, set in the launcher).
#
# No header here may define a static object: a precompiled header is read by
# every file of its family, so such an object is built in each of them at every
# start. <iostream> is left out for that reason (its ios_base::Init object
# made every file of vorn a static initialiser, each run at start and each
# registering an exit handler); the product code writes through fmt and
# std::FILE, and the test family gets it from GoogleTest.

set(VORN_PCH_STD
  <algorithm> <array> <atomic> <cerrno> <chrono> <cmath> <condition_variable>
  <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <expected> <filesystem>
  <fstream> <functional> <limits> <map> <memory> <mutex> <optional>
  <set> <span> <sstream> <stdexcept> <stop_token> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>
  <fcntl.h> <signal.h> <sys/socket.h> <sys/stat.h> <sys/wait.h> <unistd.h>
  <fmt/format.h> <nlohmann/json.hpp>)
set(VORN_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h> <tests/support/build_paths.hpp>)
set(VORN_PCH_QTCORE
  <QCoreApplication> <QDateTime> <QDir> <QFile> <QHash> <QJsonArray>
  <QJsonDocument> <QJsonObject> <QObject> <QPointer> <QString> <QStringList>
  <QTimer> <QVariant>)
set(VORN_PCH_QT
  <QApplication> <QCheckBox> <QColor> <QComboBox> <QHBoxLayout> <QHeaderView>
  <QLabel> <QLineEdit> <QMenu> <QPainter> <QPainterPath> <QPushButton>
  <QScrollArea> <QScrollBar> <QVBoxLayout> <QWidget>)

set(VORN_PCH_SOURCE ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)

# The targets that make each family's header: each compiles one empty file
# with the flags of its family.
function(vorn_pch_donor name)
  cmake_parse_arguments(A "TEST" "" "HEADERS;DEPS" ${ARGN})
  add_library(${name} OBJECT ${VORN_PCH_SOURCE})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  if(A_TEST)
    target_compile_options(${name} PRIVATE ${VORN_TEST_CODE_OPTIONS})
  endif()
  target_precompile_headers(${name} PRIVATE ${A_HEADERS})
endfunction()

vorn_pch_donor(vorn_pch_product HEADERS ${VORN_PCH_STD})
vorn_pch_donor(vorn_pch_test TEST HEADERS ${VORN_PCH_STD} ${VORN_PCH_GTEST}
  DEPS GTest::gtest GTest::gmock)
if(VORN_BUILD_DESKTOP)
  vorn_pch_donor(vorn_pch_qtcore HEADERS ${VORN_PCH_STD} ${VORN_PCH_QTCORE}
    DEPS Qt6::Core)
  vorn_pch_donor(vorn_pch_qtcore_test TEST
    HEADERS ${VORN_PCH_STD} ${VORN_PCH_GTEST} ${VORN_PCH_QTCORE}
    DEPS GTest::gtest GTest::gmock Qt6::Core)
  vorn_pch_donor(vorn_pch_qt HEADERS ${VORN_PCH_STD} ${VORN_PCH_QTCORE} ${VORN_PCH_QT}
    DEPS Qt6::Widgets)
  vorn_pch_donor(vorn_pch_qt_test TEST
    HEADERS ${VORN_PCH_STD} ${VORN_PCH_GTEST} ${VORN_PCH_QTCORE} ${VORN_PCH_QT}
    DEPS GTest::gtest GTest::gmock Qt6::Widgets)
endif()

# _vorn_pch_targets(out dir): every target defined in `dir` and below.
function(_vorn_pch_targets out dir)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _vorn_pch_targets(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every target its family's header, as its declaration named it
# (VORN_PCH_FAMILY, see vorn_pch_family in the top CMakeLists.txt); a target
# that names none compiles without one. A family that cannot fit the target's
# flags is an error here rather than a header GCC rejects, or worse, takes:
# test code (VORN_TEST_CODE_OPTIONS) only in a test family, and back. A header
# serves libraries (-fPIC) and programs alike, so programs compile with -fPIC
# too rather than -fPIE (their code is a few files; the libraries hold the
# rest).
set(VORN_PCH_FAMILIES product test qtcore qtcore_test qt qt_test none)
function(vorn_precompile_headers)
  _vorn_pch_targets(targets ${PROJECT_SOURCE_DIR})
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR t MATCHES "^vorn_pch_")
      continue()
    endif()
    get_target_property(family ${t} VORN_PCH_FAMILY)
    if(NOT family)
      set(family none)
    endif()
    if(NOT family IN_LIST VORN_PCH_FAMILIES)
      message(FATAL_ERROR "${t}: no precompiled-header family \"${family}\" (one of ${VORN_PCH_FAMILIES})")
    endif()
    get_target_property(options ${t} COMPILE_OPTIONS)
    if(NOT options)
      set(options "")
    endif()
    if(NOT family STREQUAL "none")
      set(testCode OFF)
      if("${VORN_TEST_CODE_OPTIONS}" IN_LIST options)
        set(testCode ON)
      endif()
      set(testFamily OFF)
      if(family MATCHES "(^|_)test$")
        set(testFamily ON)
      endif()
      if(NOT testCode STREQUAL testFamily)
        message(FATAL_ERROR "${t}: family ${family} does not fit its flags (test code: ${testCode})")
      endif()
    endif()
    get_target_property(build_paths ${t} VORN_BUILD_PATHS)
    if(NOT family STREQUAL "none" AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
      target_precompile_headers(${t} REUSE_FROM vorn_pch_${family})
      if(type STREQUAL "EXECUTABLE")
        set_target_properties(${t} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
        target_compile_options(${t} PRIVATE -fPIC)
      endif()
    elseif(build_paths)
      # The test family's header brings build_paths.hpp; without it, each
      # file gets it as it would from the header.
      target_compile_options(${t} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/build_paths.hpp)
    endif()
  endforeach()
endfunction()
vorn_precompile_headers()
