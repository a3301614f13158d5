#pragma once
// The two identities of a disc dump that a build can require: the SHA-256 of its
// content and the fingerprint of its track layout.
#include <string>
#include <vector>

#include "runtime/disc/disc_identity.h"

namespace LumivaneV4 {

// 64 lower-case hex digits: the data file's bytes, or for a CHD every raw
// sector. An empty path gives success with an empty digest.
bool disc_content_sha256(const std::string& disc, std::string& digest, std::string* error = nullptr);

// True when the image passes both lists (empty lists pass without opening anything).
bool required_disc_content_matches(const std::string& disc, const std::vector<std::string>& digests,
                                   std::string* error, const std::vector<std::string>& fingerprints);
bool required_original_disc_matches(const std::string& disc, std::string* error = nullptr);

}  // namespace LumivaneV4

namespace launcher {

// The game's netplay expectation, with the disc's own fingerprint when the
// roster names one for its stem.
LumivaneV4::NetplayDiscExpect netplay_expect_for_disc(const std::string& disc);

}  // namespace launcher
