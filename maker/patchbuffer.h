// SPDX-License-Identifier: MIT
// The patch's bytes on their way to the output: small pieces collect in a
// buffer, large ones go out as they are. Used by one thread at a time.
#pragma once

#include <cstddef>

// Empties the buffer, for a new scan.
void StartPatch();

// Appends Count bytes to the patch. False, with errno set, when a write of
// the output failed.
bool PutPatchBytes(const void* Bytes, std::size_t Count);

// Writes out what the buffer holds. False, with errno set, on failure.
bool FlushPatch();
