// SPDX-License-Identifier: MIT
// What the benchmark programs share: deterministic data, running a command
// and timing it, and the checks that a timed run gave the right bytes.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

inline constexpr std::int64_t MiB = 1 << 20;

// Set by each program: the name its failures start with.
inline const char* Program = "bench";

[[noreturn]] inline void Fail(const std::string& What) {
  fprintf(stderr, "%s: %s\n", Program, What.c_str());
  exit(1);
}

struct Random {
  std::uint64_t State;
  std::uint64_t Next() {  // splitmix64
    std::uint64_t Z = (State += 0x9e3779b97f4a7c15u);
    Z = (Z ^ (Z >> 30)) * 0xbf58476d1ce4e5b9u;
    Z = (Z ^ (Z >> 27)) * 0x94d049bb133111ebu;
    return Z ^ (Z >> 31);
  }
  std::uint64_t Below(std::uint64_t N) { return Next() % N; }
};

inline void Save(const fs::path& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  if (!Out) Fail("cannot write " + Path.string());
}

inline void FillRandom(char* Out, std::size_t Count, Random& R) {
  for (std::size_t i = 0; i < Count; i += 8) {
    std::uint64_t Word = R.Next();
    std::memcpy(Out + i, &Word, std::min<std::size_t>(8, Count - i));
  }
}

// Writes File's changed pages out and drops all its pages from the cache.
inline void Drop(const std::string& File) {
  int Fd = open(File.c_str(), O_RDONLY);
  if (Fd < 0) return;
  fdatasync(Fd);
  posix_fadvise(Fd, 0, 0, POSIX_FADV_DONTNEED);
  close(Fd);
}

struct Command {
  std::string Label;
  std::vector<std::string> Argv;
  std::vector<std::string> DropFirst;  // dropped from the cache before every run
  std::string RemoveFirst;             // removed before every run: an output made anew
  int HighestStatus = 0;               // 1 for a compare that says "different" with 1
  std::vector<double> Seconds;
  long PeakKiB = 0;
};

// Runs Argv with standard output to /dev/null; gives the wall time and
// records the child's peak resident memory.
inline double RunOnce(Command& C) {
  for (const std::string& File : C.DropFirst) Drop(File);
  // Replacing an output whose pages are still being written to disk waits
  // for the disk; a new output does not, and is what a run usually makes.
  if (!C.RemoveFirst.empty()) fs::remove(C.RemoveFirst);
  auto Start = std::chrono::steady_clock::now();
  pid_t Child = fork();
  if (Child == 0) {
    int Null = open("/dev/null", O_WRONLY);
    dup2(Null, 1);
    std::vector<char*> Argv;
    for (std::string& Word : C.Argv) Argv.push_back(Word.data());
    Argv.push_back(nullptr);
    execvp(Argv[0], Argv.data());
    _exit(127);
  }
  int Status = 0;
  struct rusage Usage {};
  wait4(Child, &Status, 0, &Usage);
  double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) > C.HighestStatus) Fail("failed: " + C.Label);
  C.PeakKiB = std::max(C.PeakKiB, Usage.ru_maxrss);
  return Seconds;
}

inline double Median(const Command& C) {
  std::vector<double> Sorted = C.Seconds;
  std::sort(Sorted.begin(), Sorted.end());
  return Sorted[Sorted.size() / 2];
}

inline bool SameBytes(const std::string& A, const std::string& B) {
  std::ifstream FA(A, std::ios::binary), FB(B, std::ios::binary);
  static char BufA[1 << 20], BufB[1 << 20];
  while (FA && FB) {
    FA.read(BufA, sizeof BufA);
    FB.read(BufB, sizeof BufB);
    if (FA.gcount() != FB.gcount() || std::memcmp(BufA, BufB, static_cast<std::size_t>(FA.gcount())) != 0)
      return false;
  }
  return FA.eof() && FB.eof();
}

inline void MustBeSame(const std::string& A, const std::string& B) {
  if (!SameBytes(A, B)) Fail(A + " and " + B + " differ: the benchmark timed a wrong result");
}

// The number of records in a patch made by Forgepatch (change records only).
inline long CountRecords(const std::string& Patch) {
  std::ifstream In(Patch, std::ios::binary);
  In.seekg(56);
  long Records = 0;
  unsigned char Head[5];
  while (In.read(reinterpret_cast<char*>(Head), 5)) {
    Records++;
    In.seekg(Head[4], std::ios::cur);
  }
  return Records;
}

inline std::string CpuModel() {
  std::ifstream Info("/proc/cpuinfo");
  std::string Line;
  while (std::getline(Info, Line))
    if (Line.rfind("model name", 0) == 0) return Line.substr(Line.find(':') + 2);
  return "unknown CPU";
}

inline std::string Format(const char* Pattern, double Value) {
  char Text[64];
  snprintf(Text, sizeof Text, Pattern, Value);
  return Text;
}

}  // namespace bench
