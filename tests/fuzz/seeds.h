#pragma once

#include <filesystem>

// Writes the fuzzer's seed corpus into Folder (created if missing): valid
// patches, fill records, overlaps, growth, and each kind of damage.
void WriteSeeds(const std::filesystem::path& Folder);
