#pragma once
// Run identity digests: what a state saved for a comparison run is bound to.
// The SHA-256 of a file, of the running executable and of the input route; a
// content binding that names a file by digest and size rather than by path;
// and a digest of the PSX_* environment that decides how the machine runs.
// Every digest is 64 lower-case hex digits and a terminator (65 bytes); every
// failure leaves an empty text and answers 0.
#include <cstddef>
#include <cstdint>

namespace run_identity {
constexpr size_t HEX_BYTES = 65;
constexpr size_t MAX_ENTRIES = 512;
}  // namespace run_identity

extern "C" {

int source_stateio_file_sha256(const char* path, char out[65]);
int source_stateio_exe_sha256(char out[65]);
int source_stateio_route_sha256(char out[65]);
// "content:<sha256>:<size>".
int source_stateio_content_binding(const char* path, char* out, size_t out_size);

// The current form: content bound, no legacy clock path, the key-off model kept.
int source_stateio_config_digest_hex(char out[65]);
int source_stateio_config_digest_legacy_hex(char out[65]);
int source_stateio_config_digest_spu_keyoff_legacy_hex(char out[65], int through_legacy);
// 1 when digest equals one of the forms; form: 0 current, 1 legacy clock, 2
// key-off, 3 key-off through the legacy clock.
int source_stateio_config_digest_accepts(const char* digest, int* form);

}  // extern "C"
