#pragma once
// Hook tables are plain structs of function pointers that a higher library
// fills at init; installing copies only the slots the installer provides.
#include <cstring>
#include <type_traits>

template <typename Table>
void hook_table_install(Table& dst, const Table* src)
{
    using Slot = void (*)();
    static_assert(std::is_trivially_copyable_v<Table>);
    static_assert(sizeof(Table) % sizeof(Slot) == 0, "hook tables hold function pointers only");
    if (!src) return;
    constexpr size_t n = sizeof(Table) / sizeof(Slot);
    auto* d = reinterpret_cast<unsigned char*>(&dst);
    auto* s = reinterpret_cast<const unsigned char*>(src);
    for (size_t i = 0; i < n; ++i) {
        Slot fn;
        std::memcpy(&fn, s + i * sizeof(Slot), sizeof(Slot));
        if (fn) std::memcpy(d + i * sizeof(Slot), &fn, sizeof(Slot));
    }
}
