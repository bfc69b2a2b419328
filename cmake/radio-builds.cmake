# The radio builds: one table, radio-builds.json at the top of the tree, read here and nowhere
# else. From it come
#   SHOTLINK_BUILDS                       the names, in the table's order
#   SHOTLINK_BUILD_<name>_ID              the name with _ for - (target and test names)
#   SHOTLINK_BUILD_<name>_NUMBER          its RADIO_BUILD value
#   SHOTLINK_BUILD_<name>_DECODER         the radio device's decoder for it (board::devices::decoders::<decoder>)
#   SHOTLINK_BUILD_<name>_WAKE_PULSE      ON when the firmware pulses the radio's wake line
# and three generated files:
#   generated/shotlink/radio_builds.hpp         the table for the C++ side (shotlink::kRadioBuilds)
#   generated/shotlink/radio_build_numbers.hpp  checks firmware/Radio.h's RADIO_BUILD_<NAME> values
#   radio-builds.json                           the table for the scripts, in the build directory
set(SHOTLINK_RADIO_BUILDS_TABLE ${PROJECT_SOURCE_DIR}/radio-builds.json)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${SHOTLINK_RADIO_BUILDS_TABLE})

function(shotlink_read_radio_builds)
  file(READ ${SHOTLINK_RADIO_BUILDS_TABLE} table)
  string(JSON count ERROR_VARIABLE error LENGTH "${table}" builds)
  if(error OR count EQUAL 0)
    message(FATAL_ERROR "radio-builds.json: no list of builds (${error})")
  endif()
  set(names "")
  set(numbers "")
  set(rows "")
  set(checks "")
  set(script_rows "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    foreach(column name number decoder wake_pulse)
      string(JSON ${column} ERROR_VARIABLE error GET "${table}" builds ${i} ${column})
      if(error)
        message(FATAL_ERROR "radio-builds.json: build ${i} has no ${column}")
      endif()
    endforeach()
    if(NOT name MATCHES "^[a-z][a-z0-9-]*$" OR name IN_LIST names)
      message(FATAL_ERROR "radio-builds.json: \"${name}\" is not a new name of lower-case letters, digits and -")
    endif()
    if(NOT number MATCHES "^[1-9][0-9]*$" OR number IN_LIST numbers)
      message(FATAL_ERROR "radio-builds.json: the ${name} build's number ${number} is not a new positive integer")
    endif()
    if(NOT decoder MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "radio-builds.json: the ${name} build's decoder \"${decoder}\" is not a C++ name")
    endif()
    if(NOT wake_pulse MATCHES "^(ON|OFF)$")
      message(FATAL_ERROR "radio-builds.json: the ${name} build's wake_pulse is neither true nor false")
    endif()
    string(REPLACE "-" "_" id ${name})
    string(TOUPPER ${id} macro)
    list(APPEND names ${name})
    list(APPEND numbers ${number})
    set(SHOTLINK_BUILD_${name}_ID ${id} PARENT_SCOPE)
    set(SHOTLINK_BUILD_${name}_NUMBER ${number} PARENT_SCOPE)
    set(SHOTLINK_BUILD_${name}_DECODER ${decoder} PARENT_SCOPE)
    set(SHOTLINK_BUILD_${name}_WAKE_PULSE ${wake_pulse} PARENT_SCOPE)
    if(wake_pulse)
      set(wake true)
    else()
      set(wake false)
    endif()
    string(APPEND rows "    RadioBuild{\"${name}\", ${number}, board::devices::decoders::${decoder}, ${wake}},\n")
    string(APPEND checks "static_assert(RADIO_BUILD_${macro} == ${number}, \"firmware/Radio.h numbers the ${name} build \"\n"
                         "                                          \"otherwise than radio-builds.json\");\n")
    if(i GREATER 0)
      string(APPEND script_rows ",\n")
    endif()
    string(APPEND script_rows "    {\"name\": \"${name}\", \"id\": \"${id}\", \"number\": ${number}, "
                              "\"decoder\": \"${decoder}\", \"wake_pulse\": ${wake}}")
  endforeach()
  set(SHOTLINK_BUILDS ${names} PARENT_SCOPE)

  set(SHOTLINK_RADIO_BUILD_COUNT ${count})
  set(SHOTLINK_RADIO_BUILD_ROWS "${rows}")
  set(SHOTLINK_RADIO_BUILD_CHECKS "${checks}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/radio_builds.hpp.in
                 ${PROJECT_BINARY_DIR}/generated/shotlink/radio_builds.hpp @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/radio_build_numbers.hpp.in
                 ${PROJECT_BINARY_DIR}/generated/shotlink/radio_build_numbers.hpp @ONLY)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/radio-builds.json
       CONTENT "{\n  \"generated_from\": \"${SHOTLINK_RADIO_BUILDS_TABLE}\",\n  \"builds\": [\n${script_rows}\n  ]\n}\n")
endfunction()

shotlink_read_radio_builds()

# Adds one target per radio build: an executable called <name> with @build@ in it replaced by
# the build's name and @id@ by its id (shotlink-sim-@build@ -> shotlink-sim-fixed-frame,
# fault_matrix_test_@id@ -> fault_matrix_test_fixed_frame), built from SOURCES as a host target
# and linked with that build's hosted firmware (shotlink_hosted_<id>: the firmware, its link and
# the host board) and with LIBS.
#   BUILDS b...        only these builds (default: every build of the table)
#   DEFINITIONS d...   private compile definitions
#   THEN fn args...    then calls fn(<target> args...) for each target made
#   TARGETS var        the targets made, into var
function(shotlink_add_per_build name)
  cmake_parse_arguments(P "" "TARGETS" "BUILDS;SOURCES;LIBS;DEFINITIONS;THEN" ${ARGN})
  if(NOT P_BUILDS)
    set(P_BUILDS ${SHOTLINK_BUILDS})
  endif()
  set(made "")
  foreach(build IN LISTS P_BUILDS)
    if(NOT build IN_LIST SHOTLINK_BUILDS)
      message(FATAL_ERROR "${name}: no radio build \"${build}\" in radio-builds.json")
    endif()
    set(id ${SHOTLINK_BUILD_${build}_ID})
    string(REPLACE "@build@" ${build} target ${name})
    string(REPLACE "@id@" ${id} target ${target})
    add_executable(${target} ${P_SOURCES})
    # LIBS first: they may call into the firmware (static libraries link in order).
    target_link_libraries(${target} PRIVATE ${P_LIBS} shotlink_hosted_${id})
    if(P_DEFINITIONS)
      target_compile_definitions(${target} PRIVATE ${P_DEFINITIONS})
    endif()
    shotlink_host_target(${target})
    if(P_THEN)
      list(POP_FRONT P_THEN fn)
      cmake_language(CALL ${fn} ${target} ${P_THEN})
      list(PREPEND P_THEN ${fn})
    endif()
    list(APPEND made ${target})
  endforeach()
  if(P_TARGETS)
    set(${P_TARGETS} ${made} PARENT_SCOPE)
  endif()
endfunction()
