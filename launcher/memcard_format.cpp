#include "launcher/memcard_format.h"

#include <memory>
#include <new>
#include <string_view>

#include "platform/atomic_write.h"
#include "runtime/devices/sio/memcard.h"

int tolvikui_memcard_format_file(const char* path)
{
    if (!path || !*path) return -1;
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[MEMCARD_BYTES]);
    if (!image) return -1;
    memcard_format(image.get());
    // Written whole beside the target and linked into place only where no file
    // exists, so a failure leaves neither a partial card nor a replaced one.
    psx::AtomicWriteOptions options;
    options.sync = true;
    options.mode = 0666;
    options.no_replace = true;
    const std::string_view pieces[] = {{reinterpret_cast<const char*>(image.get()), MEMCARD_BYTES}};
    return psx::atomic_write_file(path, pieces, options, nullptr) ? 0 : -1;
}
