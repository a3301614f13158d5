// Installing a ".psxmod" archive whose one large entry is deflated: the rate
// is archive bytes per second through the whole installation (read, inflate,
// CRC, write, publish), and the inflater alone over the same entry (its output
// handed on a chunk at a time, as the installer takes it).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "mods/mod_inflate.h"
#include "mods/mod_package_manager.h"
#include "runtime/bus/hash.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kEntryBytes = size_t(100) << 20;

// ZIP fields are little-endian: 0x1234 is appended as 34 then 12. Bits above the low 16 are
// dropped.
void put16(std::string& s, uint32_t v)
{
    s += char(v & 0xFF);
    s += char(v >> 8 & 0xFF);
}
// Low half first, so the signature 0x04034B50 comes out as the bytes 50 4B 03 04.
void put32(std::string& s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// Text of words from a small random vocabulary: it deflates to about half its
// size, with both literals and copies, like the 52.8 MB archive.
std::string sample_text(size_t bytes)
{
    // A fixed seed makes the text, and so the archive, the same on every run.
    std::mt19937 rng(77);
    std::vector<std::string> words(60000);
    for (std::string& w : words) {
        const int n = 2 + int(rng() % 9);
        for (int i = 0; i < n; ++i) w += char('a' + rng() % 26);
    }
    std::string out;
    // A word has at most 10 letters plus a separator, so the last one overshoots by at most 10
    // bytes and the extra 16 avoid a reallocation. The final resize cuts the overshoot off.
    out.reserve(bytes + 16);
    while (out.size() < bytes) {
        out += words[rng() % words.size()];
        out += rng() % 16 ? ' ' : '\n';
    }
    out.resize(bytes);
    return out;
}

std::string raw_deflate(const std::string& data)
{
    z_stream z{};
    // Negative window bits select a raw deflate stream without zlib header or checksum, the form a
    // ZIP entry holds.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
    // the stream. total_out then trims the buffer to what was written.
    std::string out(deflateBound(&z, uLong(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A two-entry archive: the manifest stored, the payload deflated.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files, const std::string& packed_payload,
                   size_t payload_bytes, uint32_t payload_crc)
{
    // The central directory grows alongside the entries and is appended after them, since each of
    // its records needs the offset of an entry already placed.
    std::string out, directory;
    auto add = [&](const std::string& name, const std::string& data, uint16_t method, uint32_t crc, size_t size) {
        // Taken before anything is appended, so it points at the entry's local header.
        const uint32_t offset = uint32_t(out.size());
        put32(out, 0x04034B50);
        put16(out, 20), put16(out, 0), put16(out, method), put32(out, 0), put32(out, crc);
        // Packed size first, then unpacked size; swapping them would misdescribe any deflated
        // entry.
        put32(out, uint32_t(data.size())), put32(out, uint32_t(size));
        put16(out, uint16_t(name.size())), put16(out, 0);
        out += name;
        out += data;
        put32(directory, 0x02014B50);
        put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, method);
        put32(directory, 0), put32(directory, crc), put32(directory, uint32_t(data.size()));
        put32(directory, uint32_t(size)), put16(directory, uint16_t(name.size()));
        // The first three zero words cover the extra and comment lengths, disk number and
        // attributes; the fourth word is the local header's offset.
        put32(directory, 0), put32(directory, 0), put32(directory, 0), put32(directory, offset);
        directory += name;
    };
    // Method 0 stores the bytes as they are, so both sizes are equal.
    for (const auto& [name, data] : files) add(name, data, 0, crc32_compute(data.data(), data.size()), data.size());
    // Method 8 is deflate. The CRC and size passed here belong to the unpacked payload, not to the
    // packed bytes.
    add("data/payload.bin", packed_payload, 8, payload_crc, payload_bytes);
    // Where the directory starts; the end record must give this offset for a reader to find it.
    const uint32_t at = uint32_t(out.size());
    out += directory;
    put32(out, 0x06054B50), put32(out, 0);
    put16(out, uint16_t(files.size() + 1)), put16(out, uint16_t(files.size() + 1));
    put32(out, uint32_t(directory.size())), put32(out, at), put16(out, 0);
    return out;
}

struct Fixture {
    fs::path folder;
    fs::path archive;
    // The bare deflate stream, kept so that the two inflate benchmarks can run without the ZIP
    // wrapping.
    std::string packed;
    size_t archive_bytes = 0;

    Fixture()
    {
        // In memory where there is such a folder: the rate is the installer's, not the disk's.
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        // The process id keeps two runs at the same time out of each other's folder.
        folder = base / ("mod_install_bench." + std::to_string(getpid()));
        fs::create_directories(folder);
        const std::string text = sample_text(kEntryBytes);
        packed = raw_deflate(text);
        const std::string manifest = "format_version = 11\nid = \"big\"\nversion = \"1.0.0\"\nname = \"Big\"\n\n"
                                     "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n";
        const std::string bytes = zip_of({{"manifest.toml", manifest}}, packed, text.size(),
                                         crc32_compute(text.data(), text.size()));
        archive = folder / "big.psxmod";
        if (std::FILE* f = std::fopen(archive.c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        archive_bytes = bytes.size();
    }
    ~Fixture()
    {
        std::error_code ec;
        // The error_code overload reports failure without throwing filesystem errors out of the
        // destructor.
        fs::remove_all(folder, ec);
    }
};

// Built on first use and shared, so 100 MiB of text is generated and compressed once per process.
// The benchmarks call it before their loops, which keeps that work out of the timings.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_ModArchiveInstall(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        // Removing the previous installation and creating the manager are not timed, and every
        // pass installs into an emptied folder. The manager is destroyed at the end of the pass,
        // with the clock running.
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(f.folder / "mods", ec);
        LumivaneV4::ModPackageManager m(f.folder / "mods");
        state.ResumeTiming();
        std::string error;
        if (!m.install_archive(f.archive, nullptr, nullptr, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    // Counts compressed archive bytes, whereas the two inflate benchmarks count unpacked bytes, so
    // their rates are not directly comparable with this one.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.archive_bytes));
    state.counters["archive_MB"] = double(f.archive_bytes) / 1e6;
}

void BM_ModInflateEntry(benchmark::State& state)
{
    Fixture& f = fixture();
    size_t handed = 0;
    // Returning true asks for the next chunk. The data is only counted, so no output buffer or
    // copy adds to the time.
    const LumivaneV4::InflateSink sink = [&](const uint8_t* data, size_t size) {
        benchmark::DoNotOptimize(data);
        handed += size;
        return true;
    };
    for (auto _ : state) {
        // Reset on each pass, because the check below expects the byte count of a single
        // inflation.
        handed = 0;
        if (!LumivaneV4::inflate_deflate(reinterpret_cast<const uint8_t*>(f.packed.data()), f.packed.size(),
                                         kEntryBytes, sink) ||
            handed != kEntryBytes) {
            state.SkipWithError("inflate failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}

// zlib on the same entry, for scale.
void BM_ZlibInflateEntry(benchmark::State& state)
{
    Fixture& f = fixture();
    // zlib writes into one buffer for the whole entry, allocated once outside the timed loop.
    std::vector<uint8_t> out(kEntryBytes);
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, -15);
        z.next_in = reinterpret_cast<Bytef*>(f.packed.data());
        z.avail_in = uInt(f.packed.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        // With room for the full output, one call reaches Z_STREAM_END; any other result counts as
        // failure. inflateEnd runs before the check, so the stream is released on both paths.
        const int rc = inflate(&z, Z_FINISH);
        inflateEnd(&z);
        if (rc != Z_STREAM_END) {
            state.SkipWithError("zlib inflate failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}

}  // namespace

// Installation is measured in wall time, which includes waiting on files; the two inflate
// benchmarks use the default CPU time.
BENCHMARK(BM_ModArchiveInstall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModInflateEntry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflateEntry)->Unit(benchmark::kMillisecond);
