# Bare-metal MIPS R3000A guest programs, built with Debian's mipsel cross compiler.
find_program(GUEST_CC mipsel-linux-gnu-gcc REQUIRED)
find_program(GUEST_OBJCOPY mipsel-linux-gnu-objcopy REQUIRED)
find_program(GUEST_OBJDUMP mipsel-linux-gnu-objdump REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(GUEST_CFLAGS -march=r3000 -mno-abicalls -fno-pic -fno-pie -G0 -msoft-float
    -mno-check-zero-division -O1 -ffreestanding -fno-builtin -mno-gpopt)
set(GUEST_LDFLAGS -no-pie -static -nostdlib -Wl,--build-id=none -Wl,-e,_start)
set(GUEST_OUTPUT_DIR ${CMAKE_BINARY_DIR}/guest)
file(MAKE_DIRECTORY ${GUEST_OUTPUT_DIR})

# add_guest_program(NAME SOURCES a.c b.S [INCLUDES dir ...] [TEXT_ADDR 0x80010000] [NO_CRT0])
# Produces NAME.elf, NAME.bin (raw image from TEXT_ADDR) and NAME.exe (PS-X EXE)
# under ${GUEST_OUTPUT_DIR}, and a target guest_NAME.
function(add_guest_program name)
  cmake_parse_arguments(G "NO_CRT0" "TEXT_ADDR" "SOURCES;INCLUDES" ${ARGN})
  if(NOT G_TEXT_ADDR)
    set(G_TEXT_ADDR 0x80010000)
  endif()
  set(srcs)
  if(NOT G_NO_CRT0)
    list(APPEND srcs ${PROJECT_SOURCE_DIR}/tests/guest/crt0.S)
  endif()
  foreach(s IN LISTS G_SOURCES)
    if(IS_ABSOLUTE ${s})
      list(APPEND srcs ${s})
    else()
      list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${s})
    endif()
  endforeach()
  set(includes -I${PROJECT_SOURCE_DIR}/tests/guest)
  foreach(dir IN LISTS G_INCLUDES)
    list(APPEND includes -I${dir})
  endforeach()
  set(elf ${GUEST_OUTPUT_DIR}/${name}.elf)
  set(bin ${GUEST_OUTPUT_DIR}/${name}.bin)
  set(exe ${GUEST_OUTPUT_DIR}/${name}.exe)
  add_custom_command(
    OUTPUT ${elf} ${bin} ${exe}
    COMMAND ${GUEST_CC} ${GUEST_CFLAGS} ${GUEST_LDFLAGS} -Wl,-T,${PROJECT_SOURCE_DIR}/tests/guest/guest.ld -Wl,-Ttext=${G_TEXT_ADDR}
            ${includes} -o ${elf} ${srcs}
    COMMAND ${GUEST_OBJCOPY} -O binary ${elf} ${bin}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/mkpsexe.py ${elf} ${exe}
    DEPENDS ${srcs} ${PROJECT_SOURCE_DIR}/tools/mkpsexe.py ${PROJECT_SOURCE_DIR}/tests/guest/guest.ld
    COMMENT "Guest program ${name}"
    VERBATIM)
  add_custom_target(guest_${name} ALL DEPENDS ${elf} ${bin} ${exe})
endfunction()
