// SPDX-License-Identifier: MIT
// What the two POSIX parts of the platform layer share: the output is
// written by the same loop as every other write, and told apart from
// standard output by the same identity as every other file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// Writes all Count bytes to Fd, at Offset, or where the file stands when
// Offset is negative.
bool WriteAll(int Fd, const void* Bytes, std::size_t Count, std::int64_t Offset);

inline bool SameInode(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}
