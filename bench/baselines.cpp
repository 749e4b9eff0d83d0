// SPDX-License-Identifier: MIT
// What the benchmark measures the programs against:
//   baseline readcmp A B          reads both files in 1 MiB pieces and memcmps
//                                 them: the least any comparison costs
//   baseline readcmp-pages A B    the same, but memcmps every 4 KiB page, as a
//                                 search for every difference must look at
//                                 every byte
//   baseline naive-apply T P      applies patch P to T with one fseek and one
//                                 fwrite per record, as a plain applier would
//   baseline write N FILE         writes N bytes to FILE in 1 MiB pieces
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static unsigned char A[1 << 20];
static unsigned char B[1 << 20];

static ssize_t ReadFull(int Fd, unsigned char* Buffer, size_t Count) {
  size_t Done = 0;
  while (Done < Count) {
    ssize_t Got = read(Fd, Buffer + Done, Count - Done);
    if (Got < 0) return -1;
    if (Got == 0) break;
    Done += static_cast<size_t>(Got);
  }
  return static_cast<ssize_t>(Done);
}

// Pieces that differ (or, with EveryPage, pages that differ).
static int ReadCompare(const char* NameA, const char* NameB, bool EveryPage) {
  int FdA = open(NameA, O_RDONLY), FdB = open(NameB, O_RDONLY);
  if (FdA < 0 || FdB < 0) return 2;
  long Differing = 0;
  for (;;) {
    ssize_t GotA = ReadFull(FdA, A, sizeof A), GotB = ReadFull(FdB, B, sizeof B);
    if (GotA < 0 || GotB < 0) return 2;
    if (GotB == 0) break;
    if (!EveryPage) {
      if (GotA != GotB || std::memcmp(A, B, static_cast<size_t>(GotB)) != 0) Differing++;
      continue;
    }
    for (ssize_t Page = 0; Page < GotB; Page += 4096)
      if (std::memcmp(A + Page, B + Page, static_cast<size_t>(std::min<ssize_t>(4096, GotB - Page))) != 0) Differing++;
  }
  return Differing > 0;
}

static int NaiveApply(const char* Target, const char* Patch) {
  FILE* T = fopen(Target, "rb+");
  FILE* P = fopen(Patch, "rb");
  if (T == nullptr || P == nullptr) return 2;
  fseek(P, 56, SEEK_SET);
  unsigned char Head[5];
  while (fread(Head, 1, 5, P) == 5) {
    long Offset = static_cast<long>(static_cast<int>(Head[0] | Head[1] << 8 | Head[2] << 16 | static_cast<unsigned>(Head[3]) << 24));
    unsigned Count = Head[4];
    if (Count == 0) {
      unsigned char Fill[2];
      if (fread(Fill, 1, 2, P) != 2) break;
      std::memset(A, Fill[0], Fill[1]);
      Count = Fill[1];
    } else if (fread(A, 1, Count, P) != Count) {
      break;
    }
    if (fseek(T, Offset, SEEK_SET) != 0) return 1;
    fwrite(A, 1, Count, T);
  }
  return fclose(T) != 0 || fclose(P) != 0;
}

static int Write(long long Count, const char* Name) {
  FILE* Out = fopen(Name, "wb");
  if (Out == nullptr) return 2;
  std::memset(A, 0x5a, sizeof A);
  for (long long Left = Count; Left > 0; Left -= static_cast<long long>(sizeof A))
    fwrite(A, 1, Left < static_cast<long long>(sizeof A) ? static_cast<size_t>(Left) : sizeof A, Out);
  return fclose(Out) != 0;
}

int main(int argc, char** argv) {
  std::string Mode = argc > 1 ? argv[1] : "";
  if (Mode == "readcmp" && argc == 4) return ReadCompare(argv[2], argv[3], false);
  if (Mode == "readcmp-pages" && argc == 4) return ReadCompare(argv[2], argv[3], true);
  if (Mode == "naive-apply" && argc == 4) return NaiveApply(argv[2], argv[3]);
  if (Mode == "write" && argc == 4) return Write(std::atoll(argv[2]), argv[3]);
  fprintf(stderr, "usage: baseline readcmp A B | readcmp-pages A B | naive-apply TARGET PATCH | write COUNT FILE\n");
  return 2;
}
