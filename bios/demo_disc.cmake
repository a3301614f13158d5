# The demo as a PS-X EXE on the demo disc, which the build writes beside the
# boot ROM as bios/demo.iso, bios/demo.bin with bios/demo.cue, and bios/demo.chd
# (the last two with the demo's movie in Form 2 sectors); and the set's second
# disc, bios/demo2.bin with bios/demo2.cue; then one ISO per regional release
# (NTSC-U, PAL, NTSC-J), each with its own serial; the demo's mod package
# and translations, shipped beside the program; and the demo's persistent options.
# The ROM's demo sources without the ROM's own start-up and disc boot.
set(demo_srcs ${CMAKE_CURRENT_SOURCE_DIR}/demo_exe.S ${rom_srcs})
list(REMOVE_ITEM demo_srcs ${CMAKE_CURRENT_SOURCE_DIR}/boot.S ${CMAKE_CURRENT_SOURCE_DIR}/cdboot.c)
file(GLOB demo_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
set(demo_elf ${rom_dir}/demo.elf)
set(demo_exe ${rom_dir}/DEMO.EXE)
set(demo_disc ${rom_dir}/demo.iso ${rom_dir}/demo.bin ${rom_dir}/demo.cue ${rom_dir}/demo.chd
    ${rom_dir}/demo2.bin ${rom_dir}/demo2.cue
    ${rom_dir}/demo_ntsc_u.iso ${rom_dir}/demo_pal.iso ${rom_dir}/demo_ntsc_j.iso)
add_custom_command(
  OUTPUT ${demo_elf} ${demo_exe}
  COMMAND ${GUEST_CC} ${GUEST_CFLAGS} -O2 -no-pie -static -nostdlib -Wl,--build-id=none
          -Wl,-T,${CMAKE_CURRENT_SOURCE_DIR}/demo_exe.ld -I${CMAKE_CURRENT_SOURCE_DIR} -o ${demo_elf} ${demo_srcs}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/mkpsexe.py ${demo_elf} ${demo_exe}
  DEPENDS ${demo_srcs} ${demo_headers} ${CMAKE_CURRENT_SOURCE_DIR}/demo_exe.ld ${PROJECT_SOURCE_DIR}/tools/mkpsexe.py
  COMMENT "Demo program"
  VERBATIM)
add_custom_command(
  OUTPUT ${demo_disc}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/make_demo_disc.py ${rom_dir} ${demo_exe}
  DEPENDS ${demo_exe} ${PROJECT_SOURCE_DIR}/tools/make_demo_disc.py ${PROJECT_SOURCE_DIR}/tools/iso_to_raw.py
          ${PROJECT_SOURCE_DIR}/tools/mdec_encode.py
  COMMENT "Demo disc"
  VERBATIM)
# The demo's mod package, shipped beside the program as a bundled package.
set(demo_mod ${CMAKE_BINARY_DIR}/mods/bundled/demo-background/1.0.0/manifest.toml)
add_custom_command(
  OUTPUT ${demo_mod}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/make_demo_mod.py ${demo_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/demo_mod.toml ${demo_mod}
  DEPENDS ${demo_exe} ${CMAKE_CURRENT_SOURCE_DIR}/demo_mod.toml ${PROJECT_SOURCE_DIR}/tools/make_demo_mod.py
  COMMENT "Demo mod package"
  VERBATIM)
# The demo's persistent options beside its disc, where the program's symbols put them.
set(demo_options ${rom_dir}/game_options.toml)
add_custom_command(
  OUTPUT ${demo_options}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/make_demo_options.py ${demo_elf} ${demo_options}
  DEPENDS ${demo_elf} ${PROJECT_SOURCE_DIR}/tools/make_demo_options.py
  COMMENT "Demo options"
  VERBATIM)
add_custom_target(demo_disc ALL DEPENDS ${demo_disc} ${demo_options})
brinefall_shipped_files(demo_mod_package ${demo_mod})
# The demo's translations beside the program, where a start whose game folder
# has none of its own finds them.
file(GLOB demo_translation_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/demo/translations/*.toml)
set(demo_translations)
foreach(src IN LISTS demo_translation_sources)
  get_filename_component(name ${src} NAME)
  set(out ${CMAKE_BINARY_DIR}/translations/${name})
  add_custom_command(OUTPUT ${out} COMMAND ${CMAKE_COMMAND} -E copy ${src} ${out} DEPENDS ${src}
                     COMMENT "Translation ${name}" VERBATIM)
  list(APPEND demo_translations ${out})
endforeach()
brinefall_shipped_files(demo_translations ${demo_translations})
