// SPDX-License-Identifier: MIT
// What the POSIX parts of the platform layer share: the output is written
// by the same loop as every other write, told apart from standard output by
// the same identity as every other file, and its temporary file is named
// from the same parts of a path.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Writes all Count bytes to Fd, at Offset, or where the file stands when
// Offset is negative.
bool WriteAll(int Fd, const void* Bytes, std::size_t Count, std::int64_t Offset);

inline bool SameInode(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

// The folder of Path ("." for a bare name) and its last part.
inline std::string FolderOf(const std::string& Path) {
  std::size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos) return ".";
  return Slash == 0 ? "/" : Path.substr(0, Slash);
}

inline std::string BaseOf(const std::string& Path) {
  std::size_t Slash = Path.rfind('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}
