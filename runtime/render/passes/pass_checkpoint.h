#pragma once
// The whole-machine checkpoint of a render transaction, its exact restore, the
// state hash that verification compares, and the host-nesting comparison that
// finds what an aborted callback left unbalanced.
#include <cstdint>

struct CPUState;

namespace pass_checkpoint {

// 1 when taken; 0 with failure() naming the part that could not be kept.
int save(CPUState* ctx, bool baseline);
void restore(CPUState* ctx);
uint64_t state_hash(const CPUState* ctx);
// Words of the last failed save: "checkpoint_ram", "checkpoint_dma", "checkpoint_gpu"; null after success.
const char* failure();
int nesting_balanced();
// Number of differences from the checkpoint; their text is abort_detail().
int nesting_describe(int32_t saved_deferral);
const char* abort_detail();
void clear_abort_detail();
// Bytes of main RAM the last full save copied.
uint32_t ram_bytes_saved();

}  // namespace pass_checkpoint
