// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

// Writes a fuzz target's seed corpus into Folder (created if missing). Each
// target's replay links the seeds of its own: seeds.cpp for the patch
// reader (valid patches, fill records, overlaps, growth, each kind of
// damage, and patches beyond the applier's buffers), scan_seeds.cpp for the
// scanner.
void WriteSeeds(const std::filesystem::path& Folder);
