// Debug-server request lines as a client may send them: the member readers
// every command handler takes its arguments through, with the keys handlers
// use and with a key the input chooses, into buffers of every size class.
#include <cstdint>
#include <cstring>
#include <string>

#include "diagnostics/debug_server.h"

namespace {

const char* const kKeys[] = {"cmd", "id", "addr", "path", "count", "n", "frame", "len", "offset", "slot", "on"};

void read_member(const char* request, const char* key)
{
    static char out[kDebugRequestMax + 1];
    for (int size : {0, 1, 2, 16, 64, int(sizeof out)}) (void)json_get_str(request, key, out, size);
    (void)json_get_int(request, key, -1);
    (void)json_member_value(request, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The server hands commands one line, cut at the first LF and at its size limit.
    std::string request(reinterpret_cast<const char*>(data), size < kDebugRequestMax ? size : kDebugRequestMax);
    request.resize(std::strlen(request.c_str()));
    if (const size_t lf = request.find('\n'); lf != std::string::npos) request.resize(lf);
    for (const char* key : kKeys) read_member(request.c_str(), key);
    // A key of the input's own choosing: its first word, however long.
    const std::string key = request.substr(0, request.find_first_of(" :\""));
    read_member(request.c_str(), key.c_str());
    return 0;
}
