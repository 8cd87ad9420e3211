# Test helpers shared by every library's tests/ folder.
if(TARNWICK_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
set(TARNWICK_NO_SESSION_BUS "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent")

# tarnwick_add_test(<name> [SERIAL] [PROCESSORS <n>] SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable whose cases CTest discovers, linked with the
# shared test support (testsupport/). Tests run from the
# build tree and find their fixtures through TARNWICK_FIXTURES, the tests/fixtures
# folder beside the test sources.
function(tarnwick_add_test name)
  if(NOT TARNWICK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "PROCESSORS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} TarnwickTestSupport GTest::gmock GTest::gtest_main)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests$")
    set(fixtures "${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
  else()
    set(fixtures "${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures")
  endif()
  target_compile_definitions(${name} PRIVATE TARNWICK_FIXTURES="${fixtures}")
  # SERIAL: tests that hold a deadline against the X server run with nothing
  # else beside them, so that a busy machine cannot make them miss it. The
  # time-out only ends a test that hangs: a table of screens read from another
  # connection takes minutes when every core is busy.
  # PROCESSORS: the cores each case keeps busy (a listener's thread and the
  # crowd it answers), so that CTest runs no more of them at once than the
  # machine has cores for.
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  # Every test is told of a session bus that is not there unless it starts
  # one of its own: with none set, the first widget's accessible name makes
  # libdbus fork to launch one, which can hang in the child of a
  # many-threaded test process and would outlive the test.
  set(environment ENVIRONMENT "${TARNWICK_NO_SESSION_BUS}")
  if(T_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE ${environment})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 PROCESSORS ${T_PROCESSORS} ${environment})
  endif()
endfunction()
