# Libraries form layers: BRINEFALL_LAYERS (set by the top-level CMakeLists, bottom
# first) gives each library its rank, and a library may link only to libraries
# of a lower rank. Configuring fails on an upward link, so the direction is kept
# by the build rather than by review.

# brinefall_library(NAME [DEPS lib ...]): a static library from every source in
# the calling folder; headers are included by their path from the project root.
function(brinefall_library name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  list(FIND BRINEFALL_LAYERS ${name} rank)
  if(rank EQUAL -1)
    message(FATAL_ERROR "${name}: not in BRINEFALL_LAYERS; add it where it belongs")
  endif()
  foreach(dep IN LISTS L_DEPS)
    list(FIND BRINEFALL_LAYERS ${dep} dep_rank)
    if(dep_rank GREATER_EQUAL rank)
      message(FATAL_ERROR "${name} links ${dep}, which is not below it: a library links only downward")
    endif()
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  set_property(GLOBAL APPEND PROPERTY BRINEFALL_BUILT_LIBRARIES ${name})
  if(LUMIVANE_RUNTIME_BUILD)
    # A deferred call reads its arguments when it runs: the name goes in now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL brinefall_reuse_library_objects [[${name}]])")
  endif()
endfunction()

# brinefall_hot_sources(file ...): files of the calling folder that run for
# every pixel or sample, built at -O3 unless BRINEFALL_HOT_O3 is off.
function(brinefall_hot_sources)
  if(BRINEFALL_HOT_O3)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O3)
  endif()
endfunction()

# brinefall_test(NAME [LIBS lib ...] [GUEST prog ...]): one GoogleTest program
# from every source in the calling folder, registered with CTest.
# Under the sanitizers a program that may load Mesa's drivers keeps them
# loaded to the end, so that their leaks stay nameable.
function(brinefall_keep_drivers_loaded target)
  if(BRINEFALL_SANITIZE)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/scripts/sanitizers/keep_drivers_loaded.cpp)
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endif()
endfunction()

# brinefall_test_runs_program(NAME): the test program starts the real program,
# which reads what a build puts beside it (bundled packages, pictures,
# translations, the demo's description) as well as the executable itself.
function(brinefall_test_runs_program name)
  add_dependencies(${name} psx-runtime)
  if(TARGET demo_description)
    add_dependencies(${name} demo_description)
  endif()
endfunction()

function(brinefall_test name)
  # SERIAL: the suite drives real-time devices (an audio thread) and must not share the machine.
  cmake_parse_arguments(T "SERIAL" "" "LIBS;GUEST" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  brinefall_keep_drivers_loaded(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    GUEST_DIR="${GUEST_OUTPUT_DIR}"
    SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(g IN LISTS T_GUEST)
    add_dependencies(${name} guest_${g})
  endforeach()
  if(T_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
