#pragma once
// Canonical disc serials and the table-of-contents fingerprint of an open image.
#include <string>

namespace PS1 {
class ISOReader;
}

namespace LumivaneV4 {

// WXYZ_123.45, wxyz-12345 and WXYZV12345 all give WXYZ-12345; other text comes back upper-cased.
std::string disc_roster_serial_key(const std::string& serial);

// SHA-256 (64 lower-case hex digits) of the "lumivane-toc-v1" text: track count, lead-out and
// each track's audio flag, start and pregap.
std::string disc_toc_fingerprint(const PS1::ISOReader& reader);

}  // namespace LumivaneV4
