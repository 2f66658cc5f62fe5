// The half-day contract index file: internal seam for tests.
//
// The product keeps the file in /tmp under a name built from the local date and the
// half-day. Tests point the folder at a private directory of their own so that they
// never touch the host's real files.
#pragma once

#include <cstddef>

namespace Vemo_Kel {

// Longest folder the seam accepts, without the terminator.
constexpr size_t CONTRACT_INDEX_DIRECTORY_MAX = 255;

// Tests only, set-up thread, never while a session reads or writes the file.
// directory: an absolute folder without a trailing '/', or nullptr to go back to
// "/tmp". false, and the folder unchanged, when it is empty or longer than
// CONTRACT_INDEX_DIRECTORY_MAX characters.
bool SetContractIndexDirectoryForTest(const char* directory);

}  // namespace Vemo_Kel
