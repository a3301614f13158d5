// The memory trace behind the lockstep shadow. While recording, the bus hands
// every guest access here after performing it; while replaying, reads are
// answered from the trace and stores are compared with the recorded ones and
// dropped, so a second run of the same code sees the memory the first saw and
// changes nothing.
#include <cstdlib>

#include "runtime/bus/lockstep.h"
#include "runtime/bus/memory.h"

using namespace lockstep;

namespace {

// One guest access. width is in bytes, and value is what the load returned or the store carried.
struct Op {
    uint8_t write;
    uint8_t width;
    uint32_t address;
    uint32_t value;
};

// State of the single shared trace. n counts the recorded accesses and pos is the replay position,
// never past n. ops is allocated by the first recording and kept for later ones.
struct Trace {
    Op* ops = nullptr;
    uint32_t n = 0;
    uint32_t pos = 0;
    bool overflow = false;
    bool unreplayable = false;
    bool replayable = false;
    bool saw_exception = false;
    uint32_t mismatch = MISMATCH_NONE;
    bool mismatch_write = false;
    uint32_t mismatch_pc = 0, mismatch_address = 0, expected = 0, actual = 0;
};
Trace t;

void append(bool write, uint32_t address, uint32_t width, uint32_t value)
{
    // A full trace drops the access but remembers that it did, so ls_shadow_record_end refuses the
    // replay.
    if (t.n >= TRACE_CAP) {
        t.overflow = true;
        return;
    }
    t.ops[t.n++] = {uint8_t(write), uint8_t(width), address, value};
}

void note_mismatch(uint32_t kind, uint32_t address, uint32_t expected, uint32_t actual, bool write = false)
{
    // Only the first mismatch is kept, since later ones may merely follow from it. The pc noted is
    // that of g_debug_last_store_pc at this moment, for loads too.
    if (t.mismatch != MISMATCH_NONE) return;
    t.mismatch = kind;
    t.mismatch_write = write;
    t.mismatch_pc = g_debug_last_store_pc;
    t.mismatch_address = address;
    t.expected = expected;
    t.actual = actual;
}

// The recorded access at the replay position, or null after a mismatch.
const Op* replay_next(bool write, uint32_t address, uint32_t width)
{
    if (t.pos >= t.n) {
        note_mismatch(MISMATCH_EXTRA, address, 0, 0, write);
        return nullptr;
    }
    const Op& op = t.ops[t.pos++];
    // The recorded access is consumed even when it differs. Expected and actual carry addresses
    // here, so a difference in kind or width alone reports two equal values.
    if (op.write != write || op.address != address || op.width != width) {
        note_mismatch(MISMATCH_ACCESS, address, op.address, address, write);
        return nullptr;
    }
    return &op;
}

}  // namespace

extern "C" {

uint32_t g_ls_mode;
int32_t g_ls_suppress_record;

uint32_t ls_read_hook(uint32_t address, uint32_t width, uint32_t value)
{
    if (g_ls_mode == MODE_RECORD) {
        append(false, address, width, value);
        return value;
    }
    // The value passed in is ignored during replay. After a mismatch the load gives 0 and the run
    // goes on; the failure surfaces in ls_shadow_replay_end.
    if (g_ls_mode == MODE_REPLAY) {
        const Op* op = replay_next(false, address, width);
        return op ? op->value : 0;
    }
    return value;
}

void ls_write_hook(uint32_t address, uint32_t width, uint32_t value)
{
    if (g_ls_mode == MODE_RECORD) {
        append(true, address, width, value);
    } else if (g_ls_mode == MODE_REPLAY) {
        if (const Op* op = replay_next(true, address, width); op && op->value != value)
            note_mismatch(MISMATCH_VALUE, address, op->value, value, true);
    }
}

void ls_shadow_record_unreplayable(void) { t.unreplayable = true; }

// Does not block the replay: the flag is only handed to the caller of ls_shadow_record_end.
void ls_shadow_record_exception(void)
{
    if (g_ls_mode == MODE_RECORD) t.saw_exception = true;
}

int32_t ls_shadow_record_begin(void)
{
    if (g_ls_mode != MODE_OFF) return 0;
    if (!t.ops) t.ops = static_cast<Op*>(std::malloc(sizeof(Op) * TRACE_CAP));
    if (!t.ops) return 0;
    t.n = t.pos = 0;
    t.overflow = t.unreplayable = t.replayable = t.saw_exception = false;
    // The other mismatch fields keep old contents; they mean something only while the kind is not
    // MISMATCH_NONE.
    t.mismatch = MISMATCH_NONE;
    g_ls_mode = MODE_RECORD;
    return 1;
}

int32_t ls_shadow_record_end(uint32_t* trace_ops, int32_t* exception_seen)
{
    if (g_ls_mode == MODE_RECORD) g_ls_mode = MODE_OFF;
    if (trace_ops) *trace_ops = t.n;
    if (exception_seen) *exception_seen = t.saw_exception ? 1 : 0;
    // Decided only here, so a recording has to be ended before ls_shadow_replay_begin will accept
    // it.
    t.replayable = !t.overflow && !t.unreplayable;
    return t.replayable ? 1 : 0;
}

int32_t ls_shadow_replay_begin(void)
{
    if (g_ls_mode != MODE_OFF || !t.replayable) return 0;
    t.pos = 0;
    t.mismatch = MISMATCH_NONE;
    g_ls_mode = MODE_REPLAY;
    return 1;
}

int32_t ls_shadow_replay_end(uint32_t* trace_ops, uint32_t* replay_ops, uint32_t* mismatch_kind, uint32_t* pc,
                             uint32_t* address, uint32_t* expected, uint32_t* actual)
{
    if (g_ls_mode == MODE_REPLAY) g_ls_mode = MODE_OFF;
    // A run that stopped early shows up only now. With 10 accesses recorded and 7 replayed,
    // expected is 10 and actual is 7.
    if (t.mismatch == MISMATCH_NONE && t.pos < t.n) note_mismatch(MISMATCH_SHORT, 0, t.n, t.pos);
    if (trace_ops) *trace_ops = t.n;
    if (replay_ops) *replay_ops = t.pos;
    if (mismatch_kind) *mismatch_kind = t.mismatch;
    if (pc) *pc = t.mismatch_pc;
    if (address) *address = t.mismatch_address;
    if (expected) *expected = t.expected;
    if (actual) *actual = t.actual;
    // A trace is good for one replay; another begin is refused after this.
    t.replayable = false;
    return t.mismatch == MISMATCH_NONE ? 1 : 0;
}

// Leaves either mode at once. The counts stay readable through ls_trace_status.
void ls_shadow_abort(void)
{
    g_ls_mode = MODE_OFF;
    t.replayable = false;
}

// The depth keeps accesses out of a recording only; the bus checks for replay before it looks at
// this.
void ls_suppress_begin(void) { ++g_ls_suppress_record; }

void ls_suppress_end(void)
{
    if (g_ls_suppress_record > 0) --g_ls_suppress_record;
}

void ls_trace_status(LsTraceStatus* out)
{
    *out = {t.n, t.pos, t.overflow ? 1u : 0u, t.mismatch, t.mismatch_write ? 1u : 0u, t.mismatch_pc,
            t.mismatch_address, t.expected, t.actual};
}

// On 0 the outputs are left untouched; on 1 all four pointers are written, so none may be null.
int32_t ls_trace_record(uint32_t i, uint32_t* write, uint32_t* width, uint32_t* address, uint32_t* value)
{
    if (!t.ops || i >= t.n) return 0;
    const Op& op = t.ops[i];
    *write = op.write, *width = op.width, *address = op.address, *value = op.value;
    return 1;
}

}  // extern "C"
