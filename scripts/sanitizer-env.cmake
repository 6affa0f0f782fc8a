# Read by ctest before it runs the tests of a build made with
# HOLLOWMERE_SANITIZE: every test, and every server or worker a test starts,
# inherits these settings. Settings already in the environment come first.
set(_lsan "suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan-suppressions.txt:print_suppressions=0")
if(DEFINED ENV{LSAN_OPTIONS} AND NOT "$ENV{LSAN_OPTIONS}" STREQUAL "")
  set(_lsan "$ENV{LSAN_OPTIONS}:${_lsan}")
endif()
set(ENV{LSAN_OPTIONS} "${_lsan}")
if(NOT DEFINED ENV{UBSAN_OPTIONS})
  set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:halt_on_error=1")
endif()
if(NOT DEFINED ENV{ASAN_OPTIONS})
  set(ENV{ASAN_OPTIONS} "detect_leaks=1")
endif()
