// SPDX-License-Identifier: MIT
// The benchmark: makes deterministic test pairs, times the built programs
// against what the machine allows and against the programs of an earlier
// version, and prints a table of medians, ratios and peak memory (also
// written as Markdown).
//
//   zrkbench --bin DIR --old-bin DIR [--old-version NAME] --data DIR
//            [--runs N] [--markdown FILE]
//
// DIR for --bin holds Forgepatch, Fitpatch and baseline; DIR for --old-bin
// holds the earlier Forgepatch and Fitpatch, NAME says which they are. Every command runs once to warm
// the page cache, then N times (7 by default), the commands of a group
// taking turns so that a slow moment of the machine spreads over all of
// them; the median counts. The cold group drops its files from the page
// cache before every run instead.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace fs = std::filesystem;

namespace {

using namespace bench;

// ---- test data -----------------------------------------------------------

// Bump when the data below changes, so that old data is made anew.
constexpr int DataVersion = 3;

// Disc-image-like content: 2048-byte sectors of random data, of zeros, or
// of repeated text.
std::string DiscImage(std::int64_t Size, Random& R) {
  static const char Text[] = "PLAYER 1 START  CONTINUE?  GAME OVER  INSERT COIN  ";
  std::string Bytes(static_cast<std::size_t>(Size), '\0');
  for (std::size_t Sector = 0; Sector < Bytes.size(); Sector += 2048) {
    std::size_t Length = std::min<std::size_t>(2048, Bytes.size() - Sector);
    switch (R.Below(10)) {
      case 0: case 1: case 2: case 3:
        FillRandom(&Bytes[Sector], Length, R);
        break;
      case 4: case 5: case 6:
        break;  // zeros
      default:
        for (std::size_t i = 0; i < Length; i++) Bytes[Sector + i] = Text[(Sector + i) % (sizeof Text - 1)];
    }
  }
  return Bytes;
}

// Like a translation patch: in every GiB, 20,000 scattered changes of 1 to
// 40 bytes and four regions of 1 to 8 MiB replaced outright.
std::string Translated(std::string Bytes, Random& R) {
  double GiBs = static_cast<double>(Bytes.size()) / (1024.0 * MiB);
  for (int n = 0; n < static_cast<int>(20000 * GiBs); n++) {
    std::size_t At = R.Below(Bytes.size() - 40), Length = 1 + R.Below(40);
    for (std::size_t i = At; i < At + Length; i++) Bytes[i] = static_cast<char>(Bytes[i] ^ (1 + R.Below(255)));
  }
  for (int n = 0; n < 4; n++) {
    auto Length = static_cast<std::size_t>(GiBs * static_cast<double>(MiB + static_cast<std::int64_t>(R.Below(7 * MiB))));
    std::size_t At = R.Below(Bytes.size() - Length);
    FillRandom(&Bytes[At], Length, R);
  }
  return Bytes;
}

void MakeData(const fs::path& Dir) {
  fs::path Stamp = Dir / "version";
  if (fs::exists(Stamp) && std::ifstream(Stamp).get() - '0' == DataVersion) return;
  fprintf(stderr, "making the test data in %s (about 7 GiB)...\n", Dir.c_str());
  fs::create_directories(Dir);
  Random R{20261222};
  {
    std::string Same = DiscImage(1024 * MiB, R);
    Save(Dir / "same.orig", Same);
    Save(Dir / "same.mod", Same);
  }
  {
    std::string Original = DiscImage(1024 * MiB, R);
    Save(Dir / "sparse.orig", Original);
    Save(Dir / "sparse.mod", Translated(std::move(Original), R));
  }
  {
    std::string Original = DiscImage(64 * MiB, R);
    Save(Dir / "sparse64.orig", Original);
    Save(Dir / "sparse64.mod", Translated(std::move(Original), R));
  }
  Save(Dir / "target1g", DiscImage(1024 * MiB, R));
  Save(Dir / "target64", DiscImage(64 * MiB, R));
  {
    std::string Original(static_cast<std::size_t>(256 * MiB), '\0'), Modified = Original;
    FillRandom(Original.data(), Original.size(), R);
    for (std::size_t i = 0; i < Original.size(); i++) Modified[i] = static_cast<char>(Original[i] ^ (1 + R.Below(255)));
    Save(Dir / "dense.orig", Original);
    Save(Dir / "dense.mod", Modified);
  }
  Save(Stamp, std::to_string(DataVersion));
}

// ---- the page cache --------------------------------------------------------

// Drops File and reads it once from start to end, so that it is cached the
// way a sequential read caches it (in large units), whatever wrote it.
void Recache(const std::string& File) {
  Drop(File);
  static char Buffer[1 << 20];
  int Fd = open(File.c_str(), O_RDONLY);
  if (Fd < 0) return;
  while (read(Fd, Buffer, sizeof Buffer) > 0) {
  }
  close(Fd);
}

// ---- running and timing ------------------------------------------------------

// The machine's page cache may not hold all the data at once: before a
// group is timed, the files it does not use are written out and dropped
// from the cache, so that the warm-up can bring in all of its own.
fs::path DataDir;

void KeepOnlyInCache(const std::vector<Command*>& Group) {
  std::vector<std::string> Used;
  for (Command* C : Group) Used.insert(Used.end(), C->Argv.begin(), C->Argv.end());
  for (const auto& Entry : fs::directory_iterator(DataDir))
    if (Entry.is_regular_file() && std::find(Used.begin(), Used.end(), Entry.path().string()) == Used.end())
      Drop(Entry.path().string());
}

void Time(const std::vector<Command*>& Group, int Runs) {
  KeepOnlyInCache(Group);
  for (Command* C : Group) RunOnce(*C);  // warm-up
  for (int Run = 0; Run < Runs; Run++)
    for (Command* C : Group) C->Seconds.push_back(RunOnce(*C));
}

std::string Machine() {
  std::string Model = CpuModel();
  unsigned Cores = std::thread::hardware_concurrency();
  return Model + ", " + std::to_string(Cores) + " cores (Forgepatch scans with " +
         std::to_string(std::clamp(Cores, 1u, 8u)) + " threads)";
}

}  // namespace

int main(int argc, char** argv) {
  Program = "zrkbench";
  fs::path Bin, OldBin, Data;
  std::string Markdown, OldVersion = "an earlier version";
  int Runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string Flag = argv[i];
    if (Flag == "--bin") Bin = argv[i + 1];
    else if (Flag == "--old-bin") OldBin = argv[i + 1];
    else if (Flag == "--old-version") OldVersion = argv[i + 1];
    else if (Flag == "--data") Data = argv[i + 1];
    else if (Flag == "--runs") Runs = std::max(1, atoi(argv[i + 1]));
    else if (Flag == "--markdown") Markdown = argv[i + 1];
  }
  if (Bin.empty() || OldBin.empty() || Data.empty()) {
    fprintf(stderr, "usage: zrkbench --bin DIR --old-bin DIR [--old-version NAME] --data DIR [--runs N] [--markdown FILE]\n");
    return 2;
  }
  MakeData(Data);
  DataDir = Data;
  auto D = [&](const std::string& Name) { return (Data / Name).string(); };
  std::string Maker = (Bin / "Forgepatch").string(), Applier = (Bin / "Fitpatch").string(),
              OldMaker = (OldBin / "Forgepatch").string(), OldApplier = (OldBin / "Fitpatch").string(),
              Baseline = (Bin / "baseline").string();

  std::deque<Command> All;  // stays where it is as it grows
  auto Add = [&](std::string Label, std::vector<std::string> Argv, std::vector<std::string> DropFirst = {},
                 std::string RemoveFirst = "") {
    // The compares say 1 for "different".
    bool Compare = Argv[0] == "cmp" || (Argv.size() > 1 && Argv[1].rfind("readcmp", 0) == 0);
    All.push_back({std::move(Label), std::move(Argv), std::move(DropFirst), std::move(RemoveFirst), Compare ? 1 : 0, {}, 0});
    return &All.back();
  };
  // A command that writes File, made anew before every run.
  auto Making = [&](std::string Label, std::vector<std::string> Argv, const std::string& File,
                    std::vector<std::string> DropFirst = {}) {
    return Add(std::move(Label), std::move(Argv), std::move(DropFirst), File);
  };

  // Making, page-cached. Each pair: Forgepatch, the earlier Forgepatch, and
  // the references.
  struct PairTimes { Command *Ours, *Old, *ReadCmp, *Cat, *Reference; };
  auto TimeMaking = [&](const std::string& Pair) {
    std::string Orig = D(Pair + ".orig"), Mod = D(Pair + ".mod"), Patch = D(Pair + ".zrk"), OldPatch = D(Pair + ".old.zrk");
    PairTimes M{};
    M.Ours = Making(Pair + ": Forgepatch -q", {Maker, "-q", Orig, Mod, Patch}, Patch);
    M.Old = Making(Pair + ": earlier Forgepatch -q", {OldMaker, "-q", Orig, Mod, OldPatch}, OldPatch);
    M.ReadCmp = Add(Pair + ": read+memcmp, one thread", {Baseline, "readcmp", Orig, Mod});
    M.Cat = Add(Pair + ": cat ORIG MOD", {"cat", Orig, Mod});
    std::vector<Command*> Group = {M.Ours, M.Old, M.ReadCmp, M.Cat};
    if (Pair == "same") Group.push_back(M.Reference = Add("same: cmp ORIG MOD", {"cmp", Orig, Mod}));
    if (Pair == "sparse")
      Group.push_back(M.Reference = Add("sparse: read+memcmp of every page", {Baseline, "readcmp-pages", Orig, Mod}));
    if (Pair == "dense") {
      RunOnce(*M.Ours);  // the patch must exist to know its size
      Group.push_back(M.Reference = Making("dense: write the patch's size",
                                           {Baseline, "write", std::to_string(fs::file_size(Patch)), D("dense.written")},
                                           D("dense.written")));
    }
    fprintf(stderr, "timing %s...\n", Pair.c_str());
    Time(Group, Runs);
    MustBeSame(Patch, OldPatch);
    return M;
  };
  PairTimes Same = TimeMaking("same"), Sparse = TimeMaking("sparse"), Dense = TimeMaking("dense");


  // Applying, page-cached: the sparse patch to a copy of its original, and
  // the patch of a 64 MiB pair to a 64 MiB and to a 1 GiB file, which must
  // cost the same. Every target has taken its patch once before it is cached
  // the way a sequential read leaves it (in large units): how it is cached
  // changes the cost of small writes. The three appliers of the sparse patch
  // take turns on one copy (a patch applied again leaves the same bytes), so
  // that however the system caches it, it is the same for each: on copies of
  // their own, one of them could be cached in small units and pay for it.
  std::string Patch = D("sparse.zrk"), Patch64 = D("sparse64.zrk");
  Command Make64{"sparse64: Forgepatch -q", {Maker, "-q", D("sparse64.orig"), D("sparse64.mod"), Patch64}, {}, "", 0, {}, 0};
  RunOnce(Make64);
  fs::copy_file(D("sparse.orig"), D("sparse.copy"), fs::copy_options::overwrite_existing);
  fs::copy_file(D("target64"), D("target64.copy"), fs::copy_options::overwrite_existing);
  fs::copy_file(D("target1g"), D("target1g.copy"), fs::copy_options::overwrite_existing);
  Command* FitCopy = Add("apply: Fitpatch -q, copy of the original", {Applier, "-q", D("sparse.copy"), Patch});
  Command* OldFit = Add("apply: earlier Fitpatch -q, copy of the original", {OldApplier, "-q", D("sparse.copy"), Patch});
  Command* Naive = Add("apply: naive fseek+fwrite applier", {Baseline, "naive-apply", D("sparse.copy"), Patch});
  Command* Fit64 = Add("apply 64 MiB patch: Fitpatch -q, 64 MiB target", {Applier, "-q", D("target64.copy"), Patch64});
  Command* Fit1g = Add("apply 64 MiB patch: Fitpatch -q, 1 GiB target", {Applier, "-q", D("target1g.copy"), Patch64});
  Command* Cp = Making("apply: cp ORIG copy", {"cp", D("sparse.orig"), D("cp.copy")}, D("cp.copy"));
  fprintf(stderr, "timing apply...\n");
  std::vector<Command*> Applying = {FitCopy, OldFit, Naive, Fit64, Fit1g};
  for (Command* C : Applying) RunOnce(*C);
  for (const char* Copy : {"sparse.copy", "target64.copy", "target1g.copy"}) Recache(D(Copy));
  Applying.push_back(Cp);
  Time(Applying, Runs);
  MustBeSame(D("sparse.copy"), D("sparse.mod"));

  // Not cached: the inputs, or the target and the patch, are dropped from
  // the cache before every run.
  fs::copy_file(D("sparse.orig"), D("cold.copy"), fs::copy_options::overwrite_existing);
  std::vector<std::string> Pair = {D("sparse.orig"), D("sparse.mod")}, Target = {D("cold.copy"), Patch};
  Command* ColdMake = Making("cold sparse: Forgepatch -q", {Maker, "-q", Pair[0], Pair[1], D("cold.zrk")}, D("cold.zrk"), Pair);
  Command* OldColdMake = Making("cold sparse: earlier Forgepatch -q", {OldMaker, "-q", Pair[0], Pair[1], D("cold.old.zrk")},
                                D("cold.old.zrk"), Pair);
  Command* ColdReadCmp = Add("cold sparse: read+memcmp, one thread", {Baseline, "readcmp", Pair[0], Pair[1]}, Pair);
  Command* ColdFit = Add("cold apply: Fitpatch -q", {Applier, "-q", Target[0], Patch}, Target);
  Command* OldColdFit = Add("cold apply: earlier Fitpatch -q", {OldApplier, "-q", Target[0], Patch}, Target);
  fprintf(stderr, "timing cold...\n");
  // The disk's pace varies more than the cache's: twice the runs.
  Time({ColdMake, OldColdMake, ColdReadCmp, ColdFit, OldColdFit}, 2 * Runs);
  MustBeSame(D("cold.zrk"), D("sparse.zrk"));
  MustBeSame(D("cold.copy"), D("sparse.mod"));

  // The table.
  std::ostringstream Table;
  Table << "| command | median s | peak RSS MiB |\n|---|---:|---:|\n";
  for (const Command& C : All)
    if (!C.Seconds.empty())
      Table << "| " << C.Label << " | " << Format("%.4f", Median(C)) << " | " << Format("%.1f", C.PeakKiB / 1024.0) << " |\n";

  long OursPeak = 0;
  for (const Command& C : All)
    if (C.Argv[0] == Maker || C.Argv[0] == Applier) OursPeak = std::max(OursPeak, C.PeakKiB);
  auto Ratio = [](const Command* A, const Command* B) { return Median(*A) / Median(*B); };
  double DenseLimit = Median(*Dense.Cat) + Median(*Dense.Reference);
  struct Goal { std::string Text; double Earlier, Now, Most; };
  const double None = -1;
  std::vector<Goal> Goals = {
      {"same: Forgepatch / read+memcmp", Ratio(Same.Old, Same.ReadCmp), Ratio(Same.Ours, Same.ReadCmp), 0.3},
      {"same: Forgepatch / cmp", Ratio(Same.Old, Same.Reference), Ratio(Same.Ours, Same.Reference), None},
      {"sparse: Forgepatch / read+memcmp", Ratio(Sparse.Old, Sparse.ReadCmp), Ratio(Sparse.Ours, Sparse.ReadCmp), 0.4},
      {"sparse: Forgepatch / read+memcmp of every page", Ratio(Sparse.Old, Sparse.Reference),
       Ratio(Sparse.Ours, Sparse.Reference), None},
      {"dense: Forgepatch / (cat + writing the patch's size)", Median(*Dense.Old) / DenseLimit,
       Median(*Dense.Ours) / DenseLimit, 0.75},
      {"apply: Fitpatch / naive applier", Ratio(OldFit, Naive), Ratio(FitCopy, Naive), 0.1},
      {"apply 64 MiB patch: 1 GiB target / 64 MiB target", None, Ratio(Fit1g, Fit64), 1.5},
      {"cold sparse: Forgepatch / earlier Forgepatch", None, Ratio(ColdMake, OldColdMake), 1.05},
      {"cold apply: Fitpatch / earlier Fitpatch", None, Ratio(ColdFit, OldColdFit), 1.05},
      {"peak RSS of either program, MiB", None, OursPeak / 1024.0, 16},
  };
  Table << "\n| figure | earlier | now | goal | met |\n|---|---:|---:|---:|---|\n";
  for (const Goal& G : Goals) {
    Table << "| " << G.Text << " | " << (G.Earlier == None ? "" : Format("%.3f", G.Earlier)) << " | "
          << Format("%.3f", G.Now) << " | ";
    if (G.Most == None)
      Table << " | |\n";
    else
      Table << "<= " << Format("%g", G.Most) << " | " << (G.Now <= G.Most ? "yes" : "**no**") << " |\n";
  }

  std::string Header =
      "Machine: " + Machine() + ". Median of " + std::to_string(Runs) + " runs after a warm-up (" +
      std::to_string(2 * Runs) + " for the cold rows); \"earlier\" is the programs as of " + OldVersion +
      ". The sparse patch has " + std::to_string(CountRecords(Patch)) + " records, the 64 MiB one " +
      std::to_string(CountRecords(Patch64)) + ".\n\n";
  const char* How =
      "How: the commands of a group run in turn, so that a slow moment of the machine spreads over all of them. "
      "Before a group, every file it does not use is dropped from the page cache, so that its own files stay "
      "cached (the pairs are 1 GiB, the dense one 256 MiB). The files to patch have taken their patch once and "
      "then been dropped and read once from start to end, so that they are cached as a sequential read caches "
      "them: how a file is cached changes what a small write into it costs. The three appliers of the sparse patch "
      "take turns on one copy, so that it is cached alike for each of them. Cold rows drop their inputs, or the "
      "file to patch and the patch, with posix_fadvise(POSIX_FADV_DONTNEED) before every run. A command that "
      "writes a file removes it before every run. The patches of both versions are checked to be the same, "
      "and the patched copies to be the modified file.\n\n";
  printf("%s%s", Header.c_str(), Table.str().c_str());
  if (!Markdown.empty()) {
    // What follows the table from its first marked section on stays as it
    // was: the volume benchmark's (bench/volumes), figures measured by hand
    // and their notes.
    std::string Kept;
    {
      std::ifstream In(Markdown, std::ios::binary);
      std::ostringstream Bytes;
      Bytes << In.rdbuf();
      std::string Old = Bytes.str();
      std::size_t From = Old.find("\n<!-- ");
      if (From != std::string::npos) Kept = Old.substr(From);
    }
    std::ofstream Out(Markdown);
    Out << "# Benchmarks\n\nMade by `bash bench/run`; see the README. " << Header << How << Table.str()
        << "\nThe browser page has a benchmark of its own: [benchmarks-web.md](benchmarks-web.md).\n" << Kept;
  }
  return 0;
}
