# A game's product build (the toolkit's rebuild) takes the runtime from the
# source tree's own build instead of compiling it again. That build writes
# "lumivane-runtime.cmake": the object files of every library, the runtime
# side of the toolkit with the boot ROM's code, and the boot ROM image. A build
# configured with LUMIVANE_RUNTIME_BUILD naming that folder makes its libraries
# from those objects, so it compiles only the game's generated C.
set(LUMIVANE_RUNTIME_BUILD "" CACHE PATH "Build folder of this source tree whose compiled runtime this build reuses")

# Another build's objects stand in for this build's own only when they were
# compiled from the same tree by the same compilers with the same flags.
string(TOUPPER "${CMAKE_BUILD_TYPE}" lumivane_config)
set(LUMIVANE_RUNTIME_SIGNATURE
    "${PROJECT_SOURCE_DIR}|${CMAKE_BUILD_TYPE}|${CMAKE_C_COMPILER}|${CMAKE_C_COMPILER_VERSION}|${CMAKE_CXX_COMPILER}|${CMAKE_CXX_COMPILER_VERSION}|${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${lumivane_config}}|${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${lumivane_config}}|${BRINEFALL_SANITIZE}|${BRINEFALL_FUZZ}")

if(LUMIVANE_RUNTIME_BUILD)
  set(lumivane_manifest ${LUMIVANE_RUNTIME_BUILD}/lumivane-runtime.cmake)
  if(NOT EXISTS ${lumivane_manifest})
    message(FATAL_ERROR "${LUMIVANE_RUNTIME_BUILD} holds no built runtime (lumivane-runtime.cmake is missing)")
  endif()
  include(${lumivane_manifest})
  find_program(LUMIVANE_TRUE_PROGRAM true REQUIRED)
  if(NOT LUMIVANE_PREBUILT_SIGNATURE STREQUAL LUMIVANE_RUNTIME_SIGNATURE)
    message(FATAL_ERROR "the runtime in ${LUMIVANE_RUNTIME_BUILD} was built another way "
                        "(${LUMIVANE_PREBUILT_SIGNATURE}, here ${LUMIVANE_RUNTIME_SIGNATURE}); "
                        "configure without LUMIVANE_RUNTIME_BUILD")
  endif()
endif()

# Called at the end of a library's folder, once every source is added: the
# library is archived from the runtime build's objects of it instead.
function(brinefall_reuse_library_objects name)
  if(NOT DEFINED LUMIVANE_PREBUILT_OBJECTS_${name} OR NOT DEFINED LUMIVANE_PREBUILT_ARCHIVE_${name})
    message(FATAL_ERROR "the runtime in ${LUMIVANE_RUNTIME_BUILD} has no library ${name}; build it again")
  endif()
  set_property(TARGET ${name} PROPERTY SOURCES ${LUMIVANE_PREBUILT_OBJECTS_${name}})
  set_property(TARGET ${name} PROPERTY LINKER_LANGUAGE CXX)
  # The runtime build archived these very objects already, and the archiver
  # costs most of a second a library: the archive is taken from there instead
  # (the archiver's steps run as "true", then the archive is copied).
  set_property(TARGET ${name} PROPERTY RULE_LAUNCH_LINK ${LUMIVANE_TRUE_PROGRAM})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy ${LUMIVANE_PREBUILT_ARCHIVE_${name}} $<TARGET_FILE:${name}>
    VERBATIM)
endfunction()

# After every folder: what a product build elsewhere needs from this build,
# and the target that brings all of it up to date.
function(brinefall_write_runtime_manifest)
  if(LUMIVANE_RUNTIME_BUILD)
    return()
  endif()
  get_property(libs GLOBAL PROPERTY BRINEFALL_BUILT_LIBRARIES)
  set(content "# The runtime this build compiles, for product builds that reuse it (cmake/runtime_reuse.cmake).\n")
  string(APPEND content "set(LUMIVANE_PREBUILT_SIGNATURE \"${LUMIVANE_RUNTIME_SIGNATURE}\")\n")
  foreach(lib IN LISTS libs)
    string(APPEND content "set(LUMIVANE_PREBUILT_OBJECTS_${lib} \"$<TARGET_OBJECTS:${lib}>\")\n")
    string(APPEND content "set(LUMIVANE_PREBUILT_ARCHIVE_${lib} \"$<TARGET_FILE:${lib}>\")\n")
  endforeach()
  string(APPEND content "set(LUMIVANE_PREBUILT_TOOLKIT_OBJECTS \"$<TARGET_OBJECTS:toolkit_runtime>\")\n")
  string(APPEND content "set(LUMIVANE_PREBUILT_BOOT_ROM \"${CMAKE_BINARY_DIR}/bios/openbios.bin\")\n")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/lumivane-runtime.cmake CONTENT "${content}")
  brinefall_write_configure_seed()
  add_custom_target(lumivane_runtime)
  add_dependencies(lumivane_runtime ${libs} toolkit_runtime boot_rom)
endfunction()

# brinefall_shipped_files(TARGET file ...): files the program needs beside it
# (pictures, fonts, bundled packages, translations), made by the calling
# folder's own commands; the target brings them up to date and every product
# (psx-runtime) has them beside it. A product that reuses a runtime build
# takes that build's copies instead of making them again (several are slow to
# make), so the product and the runtime build ship the same files.
function(brinefall_shipped_files name)
  set(rel)
  foreach(f IN LISTS ARGN)
    file(RELATIVE_PATH r ${CMAKE_BINARY_DIR} ${f})
    list(APPEND rel ${r})
  endforeach()
  if(LUMIVANE_RUNTIME_BUILD)
    add_custom_target(${name} ALL
      COMMAND ${CMAKE_COMMAND} -DFROM=${LUMIVANE_RUNTIME_BUILD} -DTO=${CMAKE_BINARY_DIR} "-DFILES=${rel}"
              -P ${PROJECT_SOURCE_DIR}/cmake/copy_shipped_files.cmake
      COMMENT "Files beside the program, from the runtime build"
      VERBATIM)
  else()
    add_custom_target(${name} ALL DEPENDS ${ARGN})
  endif()
  set_property(GLOBAL APPEND PROPERTY BRINEFALL_SHIPPED_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY BRINEFALL_SHIPPED_FILES ${rel})
endfunction()

# After every folder: the product and the runtime build carry every shipped
# file, and "shipped_files.txt" beside the program lists them (with the boot
# ROM), one path a line relative to the program's folder.
function(brinefall_ship_with_product)
  get_property(targets GLOBAL PROPERTY BRINEFALL_SHIPPED_TARGETS)
  add_dependencies(psx-runtime ${targets})
  if(NOT LUMIVANE_RUNTIME_BUILD)
    add_dependencies(lumivane_runtime ${targets})
  endif()
  get_property(files GLOBAL PROPERTY BRINEFALL_SHIPPED_FILES)
  list(APPEND files bios/openbios.bin)
  list(SORT files)
  list(JOIN files "\n" lines)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/shipped_files.txt CONTENT "${lines}\n" @ONLY)
endfunction()

# "lumivane-configure-seed.cmake": this build's cache of what configuring
# found (compilers, packages, programs, fonts) for a product build's first
# configure (cmake -C), which then finds them again in half the time. Entries
# that name this folder or that a product sets itself are left out.
function(brinefall_write_configure_seed)
  get_cmake_property(names CACHE_VARIABLES)
  set(skip "^(CMAKE_CACHEFILE_DIR|CMAKE_HOME_DIRECTORY|CMAKE_CACHE_.*|CMAKE_(COMMAND|CTEST_COMMAND|CPACK_COMMAND|EDIT_COMMAND|ROOT)|CMAKE_GENERATOR.*|CMAKE_EXTRA_GENERATOR|CMAKE_PLATFORM_INFO_INITIALIZED|CMAKE_BUILD_TYPE|CMAKE_(C|CXX)_FLAGS.*|CMAKE_.*_COMPILER_LAUNCHER|.*_(BINARY|SOURCE)_DIR|.*_IS_TOP_LEVEL|LUMIVANE_.*|BRINEFALL_.*|_?Python3_.*)$")
  set(seed "# What configuring ${CMAKE_BINARY_DIR} found, for a product build's first configure.\n")
  foreach(name IN LISTS names)
    get_property(type CACHE ${name} PROPERTY TYPE)
    if(name MATCHES "${skip}" OR type STREQUAL "STATIC" OR type STREQUAL "UNINITIALIZED")
      continue()
    endif()
    get_property(value CACHE ${name} PROPERTY VALUE)
    string(APPEND seed "set(${name} [==[${value}]==] CACHE ${type} \"\")\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/lumivane-configure-seed.cmake "${seed}")
endfunction()
