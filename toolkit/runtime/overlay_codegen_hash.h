/* Identity of the code generator that made this toolchain's native overlays;
   a runtime reads only caches tagged with its own hash. */
#ifndef OVERLAY_CODEGEN_HASH_H
#define OVERLAY_CODEGEN_HASH_H
#define PSX_OVERLAY_CODEGEN_VERSION 19
#define PSX_OVERLAY_CODEGEN_HASH 0x976CEF21u
#endif
