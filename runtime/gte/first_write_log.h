#pragma once
// Undo log of a checkpoint over a large table: one bit per entry marks that
// its old contents are logged, so each entry is logged once however often it
// changes. Failing to allocate marks the checkpoint lossy instead of failing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

template <typename Entry>
struct FirstWriteLog {
    uint8_t* bits = nullptr;
    Entry* entries = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    bool lossy = false;

    // Starts a checkpoint over `table_entries` entries.
    void open(size_t table_entries)
    {
        const size_t bytes = (table_entries + 7) / 8;
        if (!bits)
            bits = static_cast<uint8_t*>(std::calloc(bytes, 1));
        else
            std::memset(bits, 0, bytes);
        count = 0;
        lossy = bits == nullptr;
    }

    // Slot for the first write of entry `index`, or null when it is already
    // logged (or cannot be: the log is then lossy).
    Entry* first_write(size_t index, size_t first_capacity)
    {
        if (!bits) {
            lossy = true;
            return nullptr;
        }
        const uint8_t bit = uint8_t(1u << (index & 7));
        if (bits[index >> 3] & bit) return nullptr;
        if (count == capacity) {
            const size_t grown_cap = capacity ? capacity * 2 : first_capacity;
            auto* grown = static_cast<Entry*>(std::realloc(entries, grown_cap * sizeof(Entry)));
            if (!grown) {
                lossy = true;
                return nullptr;
            }
            entries = grown;
            capacity = grown_cap;
        }
        bits[index >> 3] |= bit;
        return &entries[count++];
    }

    void unmark(size_t index) { bits[index >> 3] &= uint8_t(~(1u << (index & 7))); }
};
