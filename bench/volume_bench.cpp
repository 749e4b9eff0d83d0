// SPDX-License-Identifier: MIT
// The benchmark on the slow file systems where images often live (NTFS and
// exFAT, which Linux reaches through FUSE): both programs against the
// plainest way of writing the same bytes onto the same volume.
//
//   volumebench --bin DIR --data DIR --volume NAME=DIR... [--runs N]
//               [--about TEXT] [--markdown FILE]
//
// DIR for --bin holds Forgepatch, Fitpatch and baseline. The inputs are
// made once in --data (on the build's own disk); each --volume is a folder
// on a mounted volume. On each volume, in the same run:
//   - Forgepatch on a pair whose patch is 1 GiB, inputs on --data and the
//     patch on the volume, against cp of a 1 GiB file from --data onto the
//     volume: both write the same number of bytes there and read from the
//     page cache;
//   - Fitpatch applying a patch of 20,000 records to a 1 GiB file on the
//     volume, against the naive applier (one fseek and one fwrite per
//     record) applying it to another copy there; the patch lies on the
//     volume too.
// Every command runs once to warm up, then N times (5 by default), the
// commands of a volume taking turns; the median counts. The section it
// writes into the Markdown file replaces the one an earlier run wrote
// there and leaves the rest of the file as it is.
#include <fcntl.h>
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace fs = std::filesystem;

namespace {

using namespace bench;

constexpr int DataVersion = 1;
// Every byte differs, so the patch holds records of 255 bytes (260 with
// their heads) after its 56-byte header: this length makes it 1 GiB less
// 8 bytes.
constexpr std::int64_t DenseLength = (((1024 * MiB) - 56) / 260) * 255;
constexpr std::int64_t TargetLength = 1024 * MiB;
constexpr int Records = 20000;

// The dense pair (every byte differs), and a 1 GiB file with a modified
// copy that differs in exactly Records runs of 1 to 40 bytes, each inside
// a 255-byte block of its own, so that each is one record.
void MakeData(const fs::path& Dir) {
  fs::path Stamp = Dir / "version";
  if (fs::exists(Stamp) && std::ifstream(Stamp).get() - '0' == DataVersion) return;
  fprintf(stderr, "making the test data in %s (about 4 GiB)...\n", Dir.c_str());
  fs::create_directories(Dir);
  Random R{20261225};
  {
    std::string Original(static_cast<std::size_t>(DenseLength), '\0');
    FillRandom(Original.data(), Original.size(), R);
    Save(Dir / "dense.orig", Original);
    for (char& Byte : Original) Byte = static_cast<char>(Byte ^ (1 + R.Below(255)));
    Save(Dir / "dense.mod", Original);
  }
  {
    std::string Original(static_cast<std::size_t>(TargetLength), '\0');
    FillRandom(Original.data(), Original.size(), R);
    Save(Dir / "records.orig", Original);
    std::set<std::uint64_t> Blocks;
    while (Blocks.size() < static_cast<std::size_t>(Records)) Blocks.insert(R.Below(TargetLength / 255));
    for (std::uint64_t Block : Blocks) {
      std::size_t Length = 1 + R.Below(40), At = Block * 255 + R.Below(255 - Length + 1);
      for (std::size_t i = At; i < At + Length; i++) Original[i] = static_cast<char>(Original[i] ^ (1 + R.Below(255)));
    }
    Save(Dir / "records.mod", Original);
  }
  Save(Stamp, std::to_string(DataVersion));
}

// Puts Section between its markers in File, in place of an earlier one, or
// at the end; the rest of the file stays as it was.
void WriteSection(const std::string& File, const std::string& Section) {
  const std::string Begin = "<!-- volumes -->\n", End = "<!-- /volumes -->\n";
  std::string Text;
  {
    std::ifstream In(File, std::ios::binary);
    std::ostringstream Bytes;
    Bytes << In.rdbuf();
    Text = Bytes.str();
  }
  std::string Block = Begin + Section + End;
  std::size_t From = Text.find(Begin), To = Text.find(End);
  if (From != std::string::npos && To != std::string::npos && To > From)
    Text.replace(From, To + End.size() - From, Block);
  else
    Text += (Text.empty() || Text.back() == '\n' ? "\n" : "\n\n") + Block;
  std::ofstream Out(File, std::ios::binary | std::ios::trunc);
  Out << Text;
  if (!Out) Fail("cannot write " + File);
}

}  // namespace

int main(int argc, char** argv) {
  Program = "volumebench";
  fs::path Bin, Data;
  std::vector<std::pair<std::string, fs::path>> Volumes;
  std::string Markdown, About;
  int Runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string Flag = argv[i], Value = argv[i + 1];
    if (Flag == "--bin") Bin = Value;
    else if (Flag == "--data") Data = Value;
    else if (Flag == "--runs") Runs = std::max(1, atoi(Value.c_str()));
    else if (Flag == "--markdown") Markdown = Value;
    else if (Flag == "--about") About = Value;
    else if (Flag == "--volume" && Value.find('=') != std::string::npos)
      Volumes.emplace_back(Value.substr(0, Value.find('=')), Value.substr(Value.find('=') + 1));
  }
  if (Bin.empty() || Data.empty() || Volumes.empty()) {
    fprintf(stderr, "usage: volumebench --bin DIR --data DIR --volume NAME=DIR... [--runs N] [--about TEXT] [--markdown FILE]\n");
    return 2;
  }
  MakeData(Data);
  auto D = [&](const std::string& Name) { return (Data / Name).string(); };
  std::string Maker = (Bin / "Forgepatch").string(), Applier = (Bin / "Fitpatch").string(),
              Baseline = (Bin / "baseline").string();

  // The patches, made once on the build's disk: the reference for the
  // patches made on the volumes, the file cp writes, and the patch applied.
  Command MakeDense{"dense patch", {Maker, "-q", D("dense.orig"), D("dense.mod"), D("dense.zrk")}, {}, D("dense.zrk"), 0, {}, 0};
  Command MakeRecords{"records patch", {Maker, "-q", D("records.orig"), D("records.mod"), D("records.zrk")}, {}, D("records.zrk"), 0, {}, 0};
  if (!fs::exists(D("dense.zrk"))) RunOnce(MakeDense);
  if (!fs::exists(D("records.zrk"))) RunOnce(MakeRecords);
  long RecordCount = CountRecords(D("records.zrk"));
  if (RecordCount != Records) Fail("the applied patch has " + std::to_string(RecordCount) + " records");

  std::ostringstream Table, Figures;
  Table << "| volume | command | median s |\n|---|---|---:|\n";
  Figures << "| volume | figure | now | goal | met |\n|---|---|---:|---:|---|\n";
  std::deque<Command> All;
  for (const auto& Volume : Volumes) {
    // Named, not bound: a lambda below takes them.
    const std::string& Name = Volume.first;
    const fs::path& Dir = Volume.second;
    auto V = [&](const std::string& File) { return (Dir / File).string(); };
    fs::copy_file(D("records.zrk"), V("records.zrk"), fs::copy_options::overwrite_existing);
    for (const char* Copy : {"fit.target", "naive.target"})
      fs::copy_file(D("records.orig"), V(Copy), fs::copy_options::overwrite_existing);
    auto Add = [&](std::string Label, std::vector<std::string> Argv, std::string RemoveFirst = "") {
      All.push_back({Name + ": " + std::move(Label), std::move(Argv), {}, std::move(RemoveFirst), 0, {}, 0});
      return &All.back();
    };
    Command* Make = Add("Forgepatch -q, 1 GiB patch", {Maker, "-q", D("dense.orig"), D("dense.mod"), V("dense.zrk")}, V("dense.zrk"));
    Command* Cp = Add("cp of a 1 GiB file", {"cp", D("dense.zrk"), V("cp.out")}, V("cp.out"));
    Command* Fit = Add("Fitpatch -q, 20,000 records", {Applier, "-q", V("fit.target"), V("records.zrk")});
    Command* Naive = Add("naive fseek+fwrite applier, 20,000 records", {Baseline, "naive-apply", V("naive.target"), V("records.zrk")});
    std::vector<Command*> Group = {Make, Cp, Fit, Naive};
    fprintf(stderr, "timing on %s...\n", Name.c_str());
    for (Command* C : Group) RunOnce(*C);  // warm-up
    for (int Run = 0; Run < Runs; Run++)
      for (Command* C : Group) C->Seconds.push_back(RunOnce(*C));
    MustBeSame(V("dense.zrk"), D("dense.zrk"));
    MustBeSame(V("fit.target"), D("records.mod"));
    MustBeSame(V("naive.target"), D("records.mod"));
    for (const char* File : {"dense.zrk", "cp.out", "fit.target", "naive.target", "records.zrk"}) fs::remove(V(File));

    for (Command* C : Group) Table << "| " << Name << " | " << C->Label.substr(Name.size() + 2) << " | " << Format("%.3f", Median(*C)) << " |\n";
    auto Goal = [&](const char* Text, double Now) {
      Figures << "| " << Name << " | " << Text << " | " << Format("%.3f", Now) << " | <= 1.25 | "
              << (Now <= 1.25 ? "yes" : "**no**") << " |\n";
    };
    Goal("Forgepatch, 1 GiB patch / cp of 1 GiB", Median(*Make) / Median(*Cp));
    Goal("Fitpatch / naive applier, 20,000 records", Median(*Fit) / Median(*Naive));
  }

  std::string Section =
      "## On NTFS and exFAT volumes\n\n"
      "Made by `bash bench/volumes`. Machine: " + CpuModel() + ", " + std::to_string(std::thread::hardware_concurrency()) +
      " cores" + (About.empty() ? "" : "; " + About) + ". Median of " + std::to_string(Runs) +
      " runs after a warm-up, the four commands of a volume taking turns.\n\n"
      "How: each volume is made in a file and mounted for the run. Forgepatch makes a patch of 1 GiB (a pair of " +
      Format("%.0f", static_cast<double>(DenseLength)) +
      " bytes that differs everywhere) onto the volume; cp copies a 1 GiB file onto the same volume. Their "
      "inputs lie on the build's own disk, in the page cache, so that both commands pay for the same thing, "
      "writing 1 GiB onto the volume, and the volume needs room only for what they write. Fitpatch applies "
      "a patch of 20,000 records (runs of 1 to 40 bytes spread over the file) to a 1 GiB file on the volume, "
      "and the naive applier (one fseek and one fwrite per record) applies it to another copy there; the "
      "patch lies on the volume too. Outputs are removed before every run; the patches made on the volume "
      "are checked to be those made on the build's disk, and the patched files to be the modified file.\n\n" +
      Table.str() + "\n" + Figures.str() + "\n";
  printf("%s", Section.c_str());
  if (!Markdown.empty()) WriteSection(Markdown, Section);
  return 0;
}
