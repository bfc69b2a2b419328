# The radio fuzz target (fuzz_radio.cpp) and the scenario-reader fuzz target
# (fuzz_scenario.cpp), beside the FAT one and in its pattern: the seeds are replayed on every
# test run by a driver built with the main compiler, and where clang++ with libFuzzer is at hand
# the targets are built with -fsanitize=fuzzer,address,undefined too, replay their seeds in the
# test run and are fuzzed briefly by `make fuzz-brief`. The radio target needs the whole host
# board and the full firmware build, compiled with clang one object a file.
set(SHOTLINK_RADIO_FUZZ_SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_radio_corpus)
set(SHOTLINK_SCENARIO_FUZZ_SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_scenario_corpus)

shotlink_add_per_build(fuzz_radio_replay BUILDS full
                       SOURCES fuzz_radio.cpp replay.cpp ${SHOTLINK_ROOT}/tools/explore/checks.cpp
                       LIBS shotlink_card_image shotlink_run)
add_test(NAME fuzz_radio_seeds COMMAND fuzz_radio_replay ${SHOTLINK_RADIO_FUZZ_SEEDS})

add_executable(fuzz_scenario_replay fuzz_scenario.cpp replay.cpp)
target_link_libraries(fuzz_scenario_replay PRIVATE shotlink_scenario)
shotlink_host_target(fuzz_scenario_replay)
add_test(NAME fuzz_scenario_seeds COMMAND fuzz_scenario_replay ${SHOTLINK_SCENARIO_FUZZ_SEEDS})
set_tests_properties(fuzz_radio_seeds fuzz_scenario_seeds PROPERTIES LABELS "reliability;fuzz")

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_program(SHOTLINK_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
else()
  set(SHOTLINK_CLANGXX ${CMAKE_CXX_COMPILER})
endif()
if(NOT SHOTLINK_CLANGXX)
  add_custom_target(fuzz_brief
    COMMAND ${CMAKE_COMMAND} -E echo "fuzz-brief: no clang++ with libFuzzer: install the Debian packages clang libclang-rt-14-dev"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  return()
endif()

# Absolute paths of a target's sources.
function(shotlink_fuzz_sources out target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(list)
  foreach(s IN LISTS sources)
    if(IS_ABSOLUTE ${s})
      list(APPEND list ${s})
    else()
      list(APPEND list ${dir}/${s})
    endif()
  endforeach()
  set(${out} ${list} PARENT_SCOPE)
endfunction()

# Compiles each of `sources` with clang and the fuzzer's flags (plus `extra`) into an object of
# `prefix`; the objects go to `out`.
function(shotlink_fuzz_objects out prefix std extra)
  set(objects)
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${src})
    string(REGEX REPLACE "[/.]" "_" name ${name})
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/fuzz-objects/${prefix}/${name}.o)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${SHOTLINK_CLANGXX} -std=${std} ${SHOTLINK_FUZZ_FLAGS} ${extra} -I${SHOTLINK_ROOT}
              -I${SHOTLINK_ROOT}/board/include -I${SHOTLINK_ROOT}/firmware -I${PROJECT_BINARY_DIR}/generated
              -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "clang fuzz object ${prefix}/${name}.o"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()

set(board_sources)
foreach(t shotlink_board shotlink_devices shotlink_radio_decoders shotlink_fat shotlink_card_image shotlink_run)
  shotlink_fuzz_sources(s ${t})
  list(APPEND board_sources ${s})
endforeach()
shotlink_fuzz_sources(firmware_sources shotlink_firmware_full)
# The fuzz targets build the firmware without the host board's instrumentation (libFuzzer's own
# coverage hooks take the place of board/kernel/access.cpp's): its code takes no time there.
list(FILTER board_sources EXCLUDE REGEX "board/kernel/access\\.cpp$")

shotlink_fuzz_objects(board_objects board c++20 "" ${board_sources})
set(full -DRADIO_BUILD=${SHOTLINK_BUILD_full_NUMBER})
shotlink_fuzz_objects(radio_objects radio c++20 "${full}" ${SHOTLINK_ROOT}/tools/explore/checks.cpp
                      ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_radio.cpp ${SHOTLINK_ROOT}/hosted/firmware.cpp)
shotlink_fuzz_objects(firmware_objects firmware c++17 "${full};-Dmain=shotlink_main;-fno-exceptions;-fno-rtti"
                      ${firmware_sources})
set(SHOTLINK_RADIO_FUZZER ${CMAKE_CURRENT_BINARY_DIR}/fuzz_radio_libfuzzer)
add_custom_command(
  OUTPUT ${SHOTLINK_RADIO_FUZZER}
  COMMAND ${SHOTLINK_CLANGXX} -fsanitize=fuzzer,address,undefined ${radio_objects} ${board_objects}
          ${firmware_objects} -o ${SHOTLINK_RADIO_FUZZER}
  DEPENDS ${radio_objects} ${board_objects} ${firmware_objects}
  COMMENT "Linking the radio fuzz target"
  VERBATIM)
add_custom_target(fuzz_radio ALL DEPENDS ${SHOTLINK_RADIO_FUZZER})

shotlink_fuzz_objects(scenario_objects scenario c++20 ""
                      ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_scenario.cpp ${SHOTLINK_ROOT}/world/scenario.cpp
                      ${SHOTLINK_ROOT}/world/events.cpp ${SHOTLINK_ROOT}/world/plan.cpp)
set(SHOTLINK_SCENARIO_FUZZER ${CMAKE_CURRENT_BINARY_DIR}/fuzz_scenario_libfuzzer)
add_custom_command(
  OUTPUT ${SHOTLINK_SCENARIO_FUZZER}
  COMMAND ${SHOTLINK_CLANGXX} -fsanitize=fuzzer,address,undefined ${scenario_objects} ${board_objects}
          -o ${SHOTLINK_SCENARIO_FUZZER}
  DEPENDS ${scenario_objects} ${board_objects}
  COMMENT "Linking the scenario fuzz target"
  VERBATIM)
add_custom_target(fuzz_scenario ALL DEPENDS ${SHOTLINK_SCENARIO_FUZZER})

file(GLOB radio_seeds ${SHOTLINK_RADIO_FUZZ_SEEDS}/*)
file(GLOB scenario_seeds ${SHOTLINK_SCENARIO_FUZZ_SEEDS}/*)
add_test(NAME fuzz_radio_seeds_libfuzzer COMMAND ${SHOTLINK_RADIO_FUZZER} ${radio_seeds})
add_test(NAME fuzz_scenario_seeds_libfuzzer COMMAND ${SHOTLINK_SCENARIO_FUZZER} ${scenario_seeds})
set_tests_properties(fuzz_radio_seeds_libfuzzer fuzz_scenario_seeds_libfuzzer PROPERTIES LABELS "reliability;fuzz")

# A short fuzzing session of each target from its seeds, new inputs into a corpus of the build's
# own: `make fuzz-brief` (CI runs it after the sanitizer suite).
set(SHOTLINK_FUZZ_SECONDS 30 CACHE STRING "seconds of fuzzing per target in fuzz-brief")
foreach(target radio scenario)
  string(TOUPPER ${target} T)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus-${target})
  add_custom_target(fuzz_${target}_brief
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
    COMMAND ${SHOTLINK_${T}_FUZZER} -max_total_time=${SHOTLINK_FUZZ_SECONDS} -timeout=25 -rss_limit_mb=2048
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/fuzz_${target}- -print_final_stats=1
            ${work} ${SHOTLINK_${T}_FUZZ_SEEDS}
    USES_TERMINAL
    VERBATIM)
  add_dependencies(fuzz_${target}_brief fuzz_${target})
endforeach()
add_custom_target(fuzz_brief)
add_dependencies(fuzz_brief fuzz_radio_brief fuzz_scenario_brief)
