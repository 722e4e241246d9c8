# clang for the presets that need it: the libFuzzer targets (-fsanitize=fuzzer) exist in clang
# only, and the sanitizer builds are kept on the compiler the fuzz targets share their objects
# with. clang 14 (Debian 12's, which scripts/deps installs) is preferred; another clang++ on the
# PATH is taken when it is missing. CMAKE_CXX_COMPILER given on the command line wins.
if(NOT CMAKE_CXX_COMPILER)
  find_program(ZORVANE_CLANGXX NAMES clang++-14 clang++ REQUIRED)
  set(CMAKE_CXX_COMPILER ${ZORVANE_CLANGXX})
endif()
