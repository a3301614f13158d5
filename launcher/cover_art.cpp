/*
 * Downloads a box cover by disc serial and keeps it if its header shows a PNG or JPEG of
 * acceptable size. launcher_cover_fetch_sync tries the serials in turn, fetches into a ".part"
 * file, checks it and renames it onto the destination. launcher_cover_job_start copies a request
 * into the single global job and runs the same routine on a detached thread; polling reads the
 * outcome under the shared mutex. Polled codes are 0 idle, 1 running and 2 to 8 for results, and
 * launcher_cover_state_text uses them as indexes.
 */
#include "launcher/cover_art.h"
#include "platform/file_read.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

// One JPEG per disc serial, addressed by the serial in normal form.
constexpr const char kCoverSource[] = "https://raw.githubusercontent.com/xlenore/psx-covers/main/covers/default/";
// URLs must be shorter than this, so 159 characters is the longest; the URL builder and the curl
// fetcher both apply it.
constexpr size_t kUrlLimit = 160;

// Holds copies of the serials and destination, so the caller's strings may go once the job has
// started. The user pointer is merely borrowed and must stay valid until the fetch ends.
struct CoverJob {
    char serials[4][16];
    int serial_count;
    char destination[1025];
    LauncherCoverFetchFn fetch;
    void* user;
    char found[16];
    // Meaningful only in state 2.
    int result;
    int state;  // 0 idle, 1 running, 2 done
    // Set once per completed job and cleared by launcher_cover_job_take_finished, independently of
    // state.
    int finished;
};
// Guards g_cover_job. It is not held during a fetch, so polling never waits for the network.
std::mutex g_cover_lock;
CoverJob g_cover_job{};

// The cast matters: passing a negative char to isalpha is undefined.
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Widening before the shift keeps a first byte of 0x80 or more from overflowing a signed int.
uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool size_ok(int w, int h) { return w >= 64 && w <= 4096 && h >= 64 && h <= 4096; }

void remove_file(const std::string& path) { std::remove(path.c_str()); }

// Only the host (with an optional port) and a plain path: nothing curl could
// read as a query, credentials or another scheme.
bool url_acceptable(const char* url)
{
    if (!url || std::strncmp(url, "https://", 8) != 0 || std::strlen(url) >= kUrlLimit) return false;
    const char* p = url + 8;
    bool in_host = true, port = false;
    for (; *p; ++p) {
        const char c = *p;
        if (in_host && c == ':' && !port) {
            port = true;
            continue;
        }
        if (c == '/') in_host = false;
        if (port && in_host && !is_digit(c)) return false;
        if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '/' || c == '_')) return false;
    }
    return true;
}

struct Download {
    std::FILE* file;
    long written;
    bool over_cap;
};

// Checks the cap before writing, so the file never exceeds it; exactly 8 MiB still passes.
// Returning fewer bytes than offered makes curl abort. This also covers replies that announce no
// length beforehand.
size_t write_capped(char* data, size_t size, size_t count, void* user)
{
    auto* d = static_cast<Download*>(user);
    const size_t n = size * count;
    if (d->written + long(n) > kLauncherCoverMaxBytes) {
        d->over_cap = true;
        return 0;  // ends the transfer
    }
    if (std::fwrite(data, 1, n, d->file) != n) return 0;
    d->written += long(n);
    return n;
}

// Works on a private copy of the job, without the lock. State 1 keeps launcher_cover_job_start
// from changing the shared job meanwhile; the outcome and state 2 are then published under one
// lock.
void cover_thread_main()
{
    CoverJob job;
    {
        std::lock_guard<std::mutex> lock(g_cover_lock);
        job = g_cover_job;
    }
    const char* list[4];
    for (int i = 0; i < job.serial_count; ++i) list[i] = job.serials[i];
    char found[16] = {};
    const int result = launcher_cover_fetch_sync(list, job.serial_count, job.destination, job.fetch, job.user, found);
    std::lock_guard<std::mutex> lock(g_cover_lock);
    g_cover_job.result = result;
    std::memcpy(g_cover_job.found, found, sizeof found);
    g_cover_job.state = 2;
    g_cover_job.finished = 1;
}

}  // namespace

// Brings a serial to the form "SLUS-00594": "slus_005.94" and "SLUS00594" both give it. On failure
// out is left untouched.
int launcher_cover_serial(const char* text, char out[16])
{
    if (!text || !out) return 0;
    const char* p = text;
    char letters[4];
    for (int i = 0; i < 4; ++i, ++p) {
        // The terminator is not a letter, so a short string ends here before anything past it is
        // read.
        if (!is_alpha(*p)) return 0;
        letters[i] = char(std::toupper(static_cast<unsigned char>(*p)));
    }
    if (*p == '_' || *p == '-') ++p;
    char digits[5];
    bool dot = false;
    for (int i = 0; i < 5;) {
        // One dot is allowed, between the third and fourth digits; i stays put because no digit
        // was taken.
        if (*p == '.' && i == 3 && !dot) {
            dot = true;
            ++p;
            continue;
        }
        if (!is_digit(*p)) return 0;
        digits[i++] = *p++;
    }
    if (*p) return 0;
    // The precisions are required, as neither array has a terminator. The result takes 11 of the
    // 16 bytes.
    std::snprintf(out, 16, "%.4s-%.5s", letters, digits);
    return 1;
}

int launcher_cover_url(const char* serial, char* out, size_t size)
{
    if (!out || size == 0) return 0;
    out[0] = 0;
    char normal[16];
    if (!launcher_cover_serial(serial, normal)) return 0;
    const int n = std::snprintf(out, size, "%s%s.jpg", kCoverSource, normal);
    // snprintf returns the length it needed, which exposes a cut-off URL; out is emptied so that
    // no partial address remains.
    if (n < 0 || size_t(n) >= size || size_t(n) >= kUrlLimit) {
        out[0] = 0;
        return 0;
    }
    return 1;
}

// Walks the JPEG segments from offset 2, just after the start marker the caller has checked, to
// the first frame header. A segment at 2 with length 16 puts the next at 2 + 2 + 16 = 20. The step
// limit bounds the work on long runs of padding.
int cover_jpeg_size(std::FILE* f, long size, int* width, int* height)
{
    if (!f || size < 4) return 0;
    long pos = 2;
    for (int step = 0; step < 4096; ++step) {
        if (pos + 2 > size || std::fseek(f, pos, SEEK_SET) != 0) return 0;
        unsigned char m[2];
        if (std::fread(m, 1, 2, f) != 2 || m[0] != 0xFF) return 0;
        const unsigned marker = m[1];
        if (marker == 0xFF) {  // fill byte
            pos += 1;
            continue;
        }
        // These markers stand alone, with no length field to read.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        // Scan data, an end or a second start before a frame header means no usable size was
        // found.
        if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || marker == 0x00) return 0;
        unsigned char l[2];
        if (std::fread(l, 1, 2, f) != 2) return 0;
        const long len = long(l[0]) << 8 | l[1];
        // The length counts its own two bytes, so less than 2 is invalid, and the segment must end
        // inside the file.
        if (len < 2 || pos + 2 + len > size) return 0;
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            unsigned char h[6];
            if (len < 8 || std::fread(h, 1, 6, f) != 6) return 0;
            const int comps = h[5];
            // The header holds precision, height, width and component count, then three bytes per
            // component: three components need a length of 8 + 9 = 17. Height comes before width.
            if (comps < 1 || comps > 4 || len != 8 + 3 * comps) return 0;
            if (height) *height = h[1] << 8 | h[2];
            if (width) *width = h[3] << 8 | h[4];
            return 1;
        }
        // Other frame types are refused. C4, C8 and CC lie in the same range but are not frame
        // headers, so they are skipped like ordinary segments.
        if ((marker >= 0xC3 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return 0;
        pos += 2 + len;
    }
    return 0;
}

// Judges by size and header alone; the picture data is not decoded. The outputs are zeroed first
// and filled only on success.
int launcher_cover_check_file(const char* path, int* width, int* height)
{
    if (width) *width = 0;
    if (height) *height = 0;
    if (!path || !*path) return 0;
    std::FILE* f = psx::fopen_file_for_reading(path, false, nullptr);
    if (!f) return 0;
    int w = 0, h = 0, ok = 0;
    struct stat st{};
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1024 && st.st_size <= kLauncherCoverMaxBytes) {
        unsigned char head[24] = {};
        if (std::fread(head, 1, sizeof head, f) == sizeof head) {
            static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
            if (std::memcmp(head, kPng, 8) == 0) {
                // A PNG must open with a 13-byte IHDR chunk, which puts the width at offset 16 and
                // the height at 20.
                if (be32(head + 8) == 13 && std::memcmp(head + 12, "IHDR", 4) == 0) {
                    // The clamp keeps a huge value within int; size_ok then refuses it.
                    w = int(std::min<uint32_t>(be32(head + 16), 1u << 30));
                    h = int(std::min<uint32_t>(be32(head + 20), 1u << 30));
                    ok = 1;
                }
            } else if (head[0] == 0xFF && head[1] == 0xD8) {
                ok = cover_jpeg_size(f, long(st.st_size), &w, &h);
            }
        }
    }
    std::fclose(f);
    if (!ok || !size_ok(w, h)) return 0;
    if (width) *width = w;
    if (height) *height = h;
    return 1;
}

int launcher_cover_tool_available()
{
    // The static runs curl's global setup once, even with concurrent callers, and remembers a
    // failure too.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready ? 1 : 0;
}

int launcher_cover_fetch_curl(void*, const char* url, const char* out_path)
{
    if (!launcher_cover_tool_available()) return 3;
    // A destination of 1024 characters plus ".part" makes 1029, which fits this limit.
    if (!url_acceptable(url) || !out_path || !*out_path || std::strlen(out_path) > 1039) return 2;
    const std::string out = out_path;
    // O_EXCL below fails if the name exists, so a leftover must go first.
    remove_file(out);
    CURL* curl = curl_easy_init();
    if (!curl) return 3;
    // Created new, so a link planted under the name is never written through.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    Download d{fd >= 0 ? ::fdopen(fd, "wb") : nullptr, 0, false};
    // When fdopen fails the descriptor is still ours to close; after success fclose takes care of
    // it.
    if (fd >= 0 && !d.file) ::close(fd);
    if (!d.file) {
        curl_easy_cleanup(curl);
        return 2;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Both lists are needed: one holds the first request to https, the other the redirects.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    // Keeps libcurl from using signals for timeouts, which matters because the job runs on a
    // worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE, kLauncherCoverMaxBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_capped);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
    // The command-line tool's way of naming another trust store.
    if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Buffered data may only reach the disk here, so a failed close counts as a failed download.
    const bool closed = std::fclose(d.file) == 0;
    // Curl reports success for an HTTP error page too, hence the status test. A 404 becomes 1, not
    // found; other failures become 2.
    if (rc == CURLE_OK && closed && !d.over_cap && status == 200) return 0;
    remove_file(out);
    return rc == CURLE_OK && status == 404 ? 1 : 2;
}

int launcher_cover_fetch_sync(const char* const* serials, int count, const char* destination, LauncherCoverFetchFn fetch,
                              void* user, char* found_serial)
{
    if (found_serial) found_serial[0] = 0;
    if (!destination || !*destination || std::strlen(destination) >= 1025) return 8;
    if (!fetch) fetch = launcher_cover_fetch_curl;
    // The partial file sits beside the destination, so the rename stays in one folder and an old
    // cover remains until the new one has passed its check.
    const std::string dest = destination, part = dest + ".part";
    if (!serials || count <= 0) return 6;
    int attempts = 0;
    bool came_back = false, failed = false, no_tool = false;
    char seen[4][16] = {};
    int seen_count = 0;
    for (int i = 0; i < count; ++i) {
        char normal[16];
        if (!launcher_cover_serial(serials[i], normal)) continue;
        bool dup = false;
        for (int k = 0; k < seen_count; ++k) dup = dup || std::strcmp(seen[k], normal) == 0;
        if (dup) continue;
        // The bound protects seen; serials after the fourth distinct one are still tried but not
        // remembered.
        if (seen_count < 4) std::memcpy(seen[seen_count++], normal, 16);
        char url[kUrlLimit + 64];
        if (!launcher_cover_url(normal, url, sizeof url)) continue;
        ++attempts;
        remove_file(part);
        const int r = fetch(user, url, part.c_str());
        // Without a tool the remaining serials would fare no better, so the loop ends.
        if (r == 3) {
            no_tool = true;
            remove_file(part);
            break;
        }
        if (r == 0) {
            came_back = true;
            if (launcher_cover_check_file(part.c_str(), nullptr, nullptr)) {
                if (std::rename(part.c_str(), dest.c_str()) != 0) {
                    // If the rename is refused, the existing file is cleared away and the move
                    // tried once more.
                    remove_file(dest);
                    if (std::rename(part.c_str(), dest.c_str()) != 0) {
                        remove_file(part);
                        return 8;
                    }
                }
                if (found_serial) std::memcpy(found_serial, normal, 16);
                return 2;
            }
        } else if (r != 1) {
            failed = true;
        }
        remove_file(part);
    }
    // The most telling outcome wins: a bad picture (5) before a failed fetch (4), then no tool
    // (7). One 404 and one failure give 4; 404s alone give 3.
    if (attempts == 0) return 6;
    if (came_back) return 5;
    if (failed) return 4;
    if (no_tool) return 7;
    return 3;
}

int launcher_cover_job_start(const char* const* serials, int count, const char* destination, LauncherCoverFetchFn fetch,
                             void* user)
{
    if (!destination || !*destination || std::strlen(destination) > 1024) return 0;
    {
        std::lock_guard<std::mutex> lock(g_cover_lock);
        // Only a running job blocks a new one; starting after a finished job discards its result.
        if (g_cover_job.state == 1) return 0;
        CoverJob& j = g_cover_job;
        j.serial_count = 0;
        for (int i = 0; serials && i < count && j.serial_count < 4; ++i) {
            char normal[16];
            if (!serials[i] || !launcher_cover_serial(serials[i], normal)) continue;
            bool dup = false;
            for (int k = 0; k < j.serial_count; ++k) dup = dup || std::strcmp(j.serials[k], normal) == 0;
            if (!dup) std::memcpy(j.serials[j.serial_count++], normal, 16);
        }
        std::snprintf(j.destination, sizeof j.destination, "%s", destination);
        j.fetch = fetch ? fetch : launcher_cover_fetch_curl;
        j.user = user;
        j.found[0] = 0;
        j.finished = 0;
        // Set before the lock is released, so a second start is refused even before the thread
        // exists.
        j.state = 1;
    }
    try {
        std::thread(cover_thread_main).detach();
    } catch (...) {
        // Thread creation can throw; going back to idle lets a later start succeed.
        std::lock_guard<std::mutex> lock(g_cover_lock);
        g_cover_job.state = 0;
        return 0;
    }
    return 1;
}

// Reading does not consume the result: it stays until the next start. found_serial needs room for
// 16 bytes and is empty unless a cover was saved.
int launcher_cover_job_poll(char* found_serial)
{
    std::lock_guard<std::mutex> lock(g_cover_lock);
    if (found_serial) found_serial[0] = 0;
    if (g_cover_job.state != 2) return g_cover_job.state;
    if (found_serial) std::memcpy(found_serial, g_cover_job.found, 16);
    return g_cover_job.result;
}

int launcher_cover_job_take_finished()
{
    std::lock_guard<std::mutex> lock(g_cover_lock);
    // Reading and clearing under one lock means that each completion is reported to one caller.
    const int f = g_cover_job.finished;
    g_cover_job.finished = 0;
    return f;
}

const char* launcher_cover_state_text(int code)
{
    // The order must match the codes returned by launcher_cover_fetch_sync and
    // launcher_cover_job_poll; idle and unknown codes give an empty text.
    static const char* const kTexts[] = {"",
                                         "Fetching the cover...",
                                         "Cover saved.",
                                         "No cover for this disc at the source.",
                                         "The cover could not be fetched (no network?).",
                                         "The file that came back is not a picture.",
                                         "This disc has no serial to look up.",
                                         "This system has no curl to fetch the cover with.",
                                         "The cover could not be saved in the game folder."};
    return code >= 1 && code <= 8 ? kTexts[code] : "";
}
