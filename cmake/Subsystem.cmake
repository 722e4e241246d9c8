# A subsystem is a folder of src/ that builds the library zorvane_<name> from the SOURCES listed
# for it; its TESTS (the *_test.cpp beside the sources) build the test program <name>_tests.
# DEPS are the libraries the sources include: the subsystems below it and the outside
# libraries, each named where its headers are used, not only reached through another.
set(ZORVANE_SUBSYSTEMS "" CACHE INTERNAL "")

function(zorvane_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;TESTS;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "The subsystem ${name} lists no SOURCES")
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/src/${name})
  list(TRANSFORM ARG_SOURCES PREPEND ${dir}/)
  list(TRANSFORM ARG_TESTS PREPEND ${dir}/)
  add_library(zorvane_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(zorvane_${name} PUBLIC ${ARG_DEPS})
  target_include_directories(zorvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set_property(GLOBAL PROPERTY ZORVANE_TESTS_${name} ${ARG_TESTS})
  set(ZORVANE_SUBSYSTEMS ${ZORVANE_SUBSYSTEMS} ${name} CACHE INTERNAL "")
endfunction()

function(zorvane_add_subsystem_tests)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  foreach(name IN LISTS ZORVANE_SUBSYSTEMS)
    get_property(tests GLOBAL PROPERTY ZORVANE_TESTS_${name})
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE zorvane_${name} GTest::gmock GTest::gtest_main)
      # Test doubles and fixtures shared by the tests: tests/support.
      target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
      target_compile_definitions(${name}_tests PRIVATE
        ZORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        ZORVANE_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit;${name}")
    endif()
  endforeach()
endfunction()
