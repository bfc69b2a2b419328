# What the host tree takes from the system, each with the Debian package that provides it
# (scripts/install-deps installs them all). Everything is looked for before it stops, and each
# missing piece is named in one line with its package, not in a trace of the find modules.
set(shotlink_missing_packages "")

function(shotlink_missing what package)
  message(NOTICE "shotlink: ${what} not found: install the Debian package ${package}")
  set(list ${shotlink_missing_packages} ${package})
  list(REMOVE_DUPLICATES list)
  set(shotlink_missing_packages ${list} PARENT_SCOPE)
endfunction()

# A package found through its CMake configuration or find module; ARGN goes to find_package.
macro(shotlink_need_package name package)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    shotlink_missing(${name} ${package})
  endif()
endmacro()

# A program the tests run; find_program looks in /usr/sbin too, where dosfstools puts its tools.
macro(shotlink_need_program program package)
  string(MAKE_C_IDENTIFIER "SHOTLINK_PROGRAM_${program}" var)
  find_program(${var} ${program})
  if(NOT ${var})
    shotlink_missing(${program} ${package})
  endif()
endmacro()

shotlink_need_package(nlohmann_json nlohmann-json3-dev 3)
shotlink_need_package(CLI11 libcli11-dev)
# The Cortex-M4F engine (board/m4) runs the firmware's image on Unicorn. A cross build of the
# simulator (arm-linux) goes without it: --cpu m4 is the x86-64 host's.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(unicorn QUIET IMPORTED_TARGET unicorn>=2)
  endif()
  if(NOT unicorn_FOUND)
    shotlink_missing("Unicorn 2 (the CPU emulator of shotlink-sim --cpu m4)" libunicorn-dev)
  endif()
endif()
find_package(Threads REQUIRED)

if(SHOTLINK_BUILD_TESTS)
  shotlink_need_package(GTest libgtest-dev)
  if(GTest_FOUND AND NOT TARGET GTest::gmock)
    shotlink_missing("GoogleMock" libgmock-dev)
  endif()
  shotlink_need_package(ZLIB zlib1g-dev)
  # The target and cross-build checks are Python scripts; the card images are made and read
  # back with the real tools, the trace decoded by sigrok.
  shotlink_need_program(python3 python3)
  foreach(tool mkfs.fat fsck.fat)
    shotlink_need_program(${tool} dosfstools)
  endforeach()
  foreach(tool mcopy mmd mdel mattrib mdir mtype)
    shotlink_need_program(${tool} mtools)
  endforeach()
  shotlink_need_program(sigrok-cli sigrok-cli)
  # The libFuzzer targets are built where a clang++ is at hand (tests/fuzz); one that cannot
  # link them lacks the fuzzer runtime, which Debian packages apart from the compiler.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(clangxx ${CMAKE_CXX_COMPILER})
  else()
    find_program(SHOTLINK_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
    set(clangxx ${SHOTLINK_CLANGXX})
  endif()
  if(clangxx AND NOT SHOTLINK_LIBFUZZER_LINKS)
    set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/libfuzzer-probe)
    file(WRITE ${probe}.cpp "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n")
    execute_process(COMMAND ${clangxx} -fsanitize=fuzzer ${probe}.cpp -o ${probe}
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(status EQUAL 0)
      set(SHOTLINK_LIBFUZZER_LINKS ON CACHE INTERNAL "clang++ links libFuzzer targets")
    else()
      execute_process(COMMAND ${clangxx} -dumpversion OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
      string(REGEX MATCH "^[0-9]+" major "${version}")
      shotlink_missing("the libFuzzer runtime of ${clangxx}" libclang-rt-${major}-dev)
    endif()
  endif()
endif()

if(SHOTLINK_BUILD_BENCH)
  shotlink_need_package(benchmark libbenchmark-dev)
  shotlink_need_program(mkfs.fat dosfstools)
endif()

if(shotlink_missing_packages)
  message(FATAL_ERROR "missing packages (named above): scripts/install-deps installs them")
endif()
