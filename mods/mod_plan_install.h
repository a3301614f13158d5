#pragma once
// Plan installation's disc work: the stock bytes overlays replace, the raw
// file behind a disc image, and derived discs built by the external decoder.
#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/mod_resolution.h"

namespace LumivaneV4 {

// How long a derived-disc build may take before the decoder is stopped.
constexpr int kDecoderTimeoutMs = 15 * 60 * 1000;

// The file holding the raw bytes of a disc image (the first FILE of a cue
// sheet); empty with the reason on failure.
std::filesystem::path raw_image_path(const std::filesystem::path& disc_path, std::string* error);
// SHA-256 of the stock bytes under an overlay.
bool stock_overlay_digest(const std::filesystem::path& disc_path, const ModResolution::Overlay& overlay,
                          std::string& digest, std::string* error);
// The decoder for derived discs: the LUMIVANE_XDELTA3 path, else "xdelta3"
// beside the mods folder, else the one on PATH; the install-folder default
// when none is found.
std::filesystem::path xdelta3_decoder_path(const std::filesystem::path& mods_root, bool* found);
bool run_xdelta_decode(const std::filesystem::path& decoder, const std::filesystem::path& source,
                       const std::filesystem::path& patch, const std::filesystem::path& output, std::string* error,
                       int timeout_ms = kDecoderTimeoutMs);

}  // namespace LumivaneV4
