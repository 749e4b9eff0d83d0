// The benchmark: makes deterministic test pairs, times the built programs
// against what the machine allows, and prints a table of medians, ratios
// and peak memory (also written as Markdown).
//
//   zrkbench --bin DIR --data DIR [--runs N] [--markdown FILE]
//
// DIR for --bin holds Forgepatch, Fitpatch and baseline. Every command runs
// once to warm the page cache, then N times (5 by default), the commands of
// a group taking turns so that a slow moment of the machine spreads over
// all of them; the median counts.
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
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- test data -----------------------------------------------------------

// Bump when the data below changes, so that old data is made anew.
constexpr int DataVersion = 1;
constexpr std::int64_t MiB = 1 << 20;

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

void Save(const fs::path& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  if (!Out) {
    fprintf(stderr, "cannot write %s\n", Path.c_str());
    exit(1);
  }
}

void FillRandom(char* Out, std::size_t Count, Random& R) {
  for (std::size_t i = 0; i < Count; i += 8) {
    std::uint64_t Word = R.Next();
    std::memcpy(Out + i, &Word, std::min<std::size_t>(8, Count - i));
  }
}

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

// Like a translation patch: about 20,000 scattered changes of 1 to 40 bytes
// and a few regions of 1 to 8 MiB replaced outright.
std::string Translated(std::string Bytes, Random& R) {
  for (int n = 0; n < 20000; n++) {
    std::size_t At = R.Below(Bytes.size() - 40), Length = 1 + R.Below(40);
    for (std::size_t i = At; i < At + Length; i++) Bytes[i] = static_cast<char>(Bytes[i] ^ (1 + R.Below(255)));
  }
  for (int n = 0; n < 4; n++) {
    std::size_t Length = static_cast<std::size_t>(MiB + static_cast<std::int64_t>(R.Below(7 * MiB)));
    std::size_t At = R.Below(Bytes.size() - Length);
    FillRandom(&Bytes[At], Length, R);
  }
  return Bytes;
}

void MakeData(const fs::path& Dir) {
  fs::path Stamp = Dir / "version";
  if (fs::exists(Stamp) && std::ifstream(Stamp).get() - '0' == DataVersion) return;
  fprintf(stderr, "making the test data in %s (about 4 GiB)...\n", Dir.c_str());
  fs::create_directories(Dir);
  Random R{20261222};
  {
    std::string Same = DiscImage(512 * MiB, R);
    Save(Dir / "same.orig", Same);
    Save(Dir / "same.mod", Same);
  }
  {
    std::string Original = DiscImage(512 * MiB, R);
    Save(Dir / "sparse.orig", Original);
    Save(Dir / "sparse.mod", Translated(Original, R));
    Save(Dir / "target1g", DiscImage(1024 * MiB, R));
  }
  {
    std::string Original = DiscImage(64 * MiB, R);
    Save(Dir / "sparse64.orig", Original);
    Save(Dir / "sparse64.mod", Translated(Original, R));
    Save(Dir / "target64", DiscImage(64 * MiB, R));
  }
  {
    std::string Original(static_cast<std::size_t>(64 * MiB), '\0'), Modified = Original;
    FillRandom(Original.data(), Original.size(), R);
    for (std::size_t i = 0; i < Original.size(); i++) Modified[i] = static_cast<char>(Original[i] ^ (1 + R.Below(255)));
    Save(Dir / "dense.orig", Original);
    Save(Dir / "dense.mod", Modified);
  }
  Save(Stamp, std::to_string(DataVersion));
}

// ---- running and timing ------------------------------------------------------

struct Command {
  std::string Label;
  std::vector<std::string> Argv;
  std::vector<double> Seconds;
  long PeakKiB = 0;
};

// Runs Argv with standard output to /dev/null; gives the wall time and
// records the child's peak resident memory.
double RunOnce(Command& C) {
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
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) > 1) {  // cmp says 1 for "different"
    fprintf(stderr, "failed: %s\n", C.Label.c_str());
    exit(1);
  }
  C.PeakKiB = std::max(C.PeakKiB, Usage.ru_maxrss);
  return Seconds;
}

// The machine's page cache may not hold all the data at once: before a
// group is timed, the files it does not use are written out and dropped
// from the cache, so that the warm-up can bring in all of its own.
fs::path DataDir;

void KeepOnlyInCache(const std::vector<Command*>& Group) {
  std::vector<std::string> Used;
  for (Command* C : Group) Used.insert(Used.end(), C->Argv.begin(), C->Argv.end());
  for (const auto& Entry : fs::directory_iterator(DataDir)) {
    if (!Entry.is_regular_file() || std::find(Used.begin(), Used.end(), Entry.path().string()) != Used.end()) continue;
    int Fd = open(Entry.path().c_str(), O_RDONLY);
    if (Fd < 0) continue;
    fdatasync(Fd);
    posix_fadvise(Fd, 0, 0, POSIX_FADV_DONTNEED);
    close(Fd);
  }
}

void Time(std::vector<Command*> Group, int Runs) {
  KeepOnlyInCache(Group);
  for (Command* C : Group) RunOnce(*C);  // warm-up
  for (int Run = 0; Run < Runs; Run++)
    for (Command* C : Group) C->Seconds.push_back(RunOnce(*C));
}

double Median(const Command& C) {
  std::vector<double> Sorted = C.Seconds;
  std::sort(Sorted.begin(), Sorted.end());
  return Sorted[Sorted.size() / 2];
}

bool OnPath(const char* Program) {
  for (std::stringstream Path(getenv("PATH") ? getenv("PATH") : ""); Path.good();) {
    std::string Dir;
    std::getline(Path, Dir, ':');
    if (!Dir.empty() && access((fs::path(Dir) / Program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string Machine() {
  std::ifstream Info("/proc/cpuinfo");
  std::string Line, Model = "unknown CPU";
  while (std::getline(Info, Line))
    if (Line.rfind("model name", 0) == 0) {
      Model = Line.substr(Line.find(':') + 2);
      break;
    }
  return Model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

std::string Format(const char* Pattern, double A, double B = 0) {
  char Text[64];
  snprintf(Text, sizeof Text, Pattern, A, B);
  return Text;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path Bin, Data;
  std::string Markdown;
  int Runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string Flag = argv[i];
    if (Flag == "--bin") Bin = argv[i + 1];
    else if (Flag == "--data") Data = argv[i + 1];
    else if (Flag == "--runs") Runs = std::max(1, atoi(argv[i + 1]));
    else if (Flag == "--markdown") Markdown = argv[i + 1];
  }
  if (Bin.empty() || Data.empty()) {
    fprintf(stderr, "usage: zrkbench --bin DIR --data DIR [--runs N] [--markdown FILE]\n");
    return 2;
  }
  MakeData(Data);
  DataDir = Data;
  auto D = [&](const std::string& Name) { return (Data / Name).string(); };
  std::string Maker = (Bin / "Forgepatch").string(), Applier = (Bin / "Fitpatch").string(),
              Baseline = (Bin / "baseline").string();

  std::deque<Command> All;  // stays where it is as it grows
  auto Add = [&](std::string Label, std::vector<std::string> Argv) {
    All.push_back({std::move(Label), std::move(Argv), {}, 0});
    return &All.back();
  };

  // Making.
  std::map<std::string, Command*> Make, ReadLimit, CatLimit, Reference;
  for (const char* Pair : {"same", "sparse", "dense"}) {
    std::string Orig = D(Pair + std::string(".orig")), Mod = D(Pair + std::string(".mod"));
    std::string Patch = D(Pair + std::string(".zrk"));
    Make[Pair] = Add(std::string(Pair) + ": Forgepatch -q", {Maker, "-q", Orig, Mod, Patch});
    ReadLimit[Pair] = Add(std::string(Pair) + ": read+memcmp", {Baseline, "readcmp", Orig, Mod});
    CatLimit[Pair] = Add(std::string(Pair) + ": cat ORIG MOD", {"cat", Orig, Mod});
    std::vector<Command*> Group = {Make[Pair], ReadLimit[Pair], CatLimit[Pair]};
    if (std::string(Pair) == "sparse")
      Group.push_back(Add("sparse: read+memcmp of every page", {Baseline, "readcmp-pages", Orig, Mod}));
    if (std::string(Pair) == "same") Group.push_back(Reference[Pair] = Add("same: cmp ORIG MOD", {"cmp", Orig, Mod}));
    if (std::string(Pair) == "dense") {
      RunOnce(*Make[Pair]);  // the patch must exist to know its size
      Group.push_back(Reference[Pair] = Add("dense: write the patch's size",
                          {Baseline, "write", std::to_string(fs::file_size(Patch)), D("dense.written")}));
    }
    fprintf(stderr, "timing %s...\n", Pair);
    Time(Group, Runs);
  }

  // Applying.
  fs::copy_file(D("sparse.orig"), D("sparse.copy"), fs::copy_options::overwrite_existing);
  fs::copy_file(D("sparse.orig"), D("naive.copy"), fs::copy_options::overwrite_existing);
  fs::copy_file(D("target64"), D("target64.copy"), fs::copy_options::overwrite_existing);
  fs::copy_file(D("target1g"), D("target1g.copy"), fs::copy_options::overwrite_existing);
  std::string Patch = D("sparse.zrk");
  Command* FitCopy = Add("apply: Fitpatch -q, copy of the original", {Applier, "-q", D("sparse.copy"), Patch});
  Command* Fit64 = Add("apply: Fitpatch -q, 64 MiB target", {Applier, "-q", D("target64.copy"), Patch});
  Command* Fit1g = Add("apply: Fitpatch -q, 1 GiB target", {Applier, "-q", D("target1g.copy"), Patch});
  Command* Cp = Add("apply: cp ORIG copy", {"cp", D("sparse.orig"), D("cp.copy")});
  Command* Naive = Add("apply: naive fseek+fwrite applier", {Baseline, "naive-apply", D("naive.copy"), Patch});
  fprintf(stderr, "timing apply...\n");
  Time({FitCopy, Fit64, Fit1g, Cp, Naive}, Runs);

  std::string Note;
  if (OnPath("xdelta3")) {
    Command* Encode = Add("sparse64: xdelta3 -e -s", {"xdelta3", "-e", "-f", "-s", D("sparse64.orig"), D("sparse64.mod"), D("sparse64.vcdiff")});
    Command* Ours = Add("sparse64: Forgepatch -q", {Maker, "-q", D("sparse64.orig"), D("sparse64.mod"), D("sparse64.zrk")});
    Time({Encode, Ours}, Runs);
    Command* Decode = Add("sparse64: xdelta3 -d -s", {"xdelta3", "-d", "-f", "-s", D("sparse64.orig"), D("sparse64.vcdiff"), D("sparse64.decoded")});
    fs::copy_file(D("sparse64.orig"), D("sparse64.copy"), fs::copy_options::overwrite_existing);
    Command* Apply = Add("sparse64: Fitpatch -q", {Applier, "-q", D("sparse64.copy"), D("sparse64.zrk")});
    Time({Decode, Apply}, Runs);
  } else {
    Note = "xdelta3 is not installed: the comparison with it was skipped.";
  }

  // The table.
  std::ostringstream Table;
  Table << "| command | median s | peak RSS MiB |\n|---|---:|---:|\n";
  for (const Command& C : All)
    if (!C.Seconds.empty())
      Table << "| " << C.Label << " | " << Format("%.4f", Median(C)) << " | " << Format("%.1f", C.PeakKiB / 1024.0) << " |\n";

  long OursPeak = 0;
  for (const Command& C : All)
    if (C.Argv[0] == Maker || C.Argv[0] == Applier) OursPeak = std::max(OursPeak, C.PeakKiB);
  double DenseLimit = Median(*CatLimit["dense"]) + Median(*Reference["dense"]);
  struct Goal { std::string Text; double Ratio, Most; };
  std::vector<Goal> Goals = {
      {"same: Forgepatch / cmp", Median(*Make["same"]) / Median(*Reference["same"]), 0.4},
      {"same: Forgepatch / read+memcmp", Median(*Make["same"]) / Median(*ReadLimit["same"]), 1.25},
      {"sparse: Forgepatch / read+memcmp", Median(*Make["sparse"]) / Median(*ReadLimit["sparse"]), 1.3},
      {"dense: Forgepatch / (cat + writing the patch's size)", Median(*Make["dense"]) / DenseLimit, 2.0},
      {"apply: 1 GiB target / 64 MiB target", Median(*Fit1g) / Median(*Fit64), 1.5},
      {"apply: Fitpatch / naive applier", Median(*FitCopy) / Median(*Naive), 0.2},
      {"peak RSS of either program, MiB", OursPeak / 1024.0, 16},
  };
  Table << "\n| figure | ratio | goal | met |\n|---|---:|---:|---|\n";
  for (const Goal& G : Goals)
    Table << "| " << G.Text << " | " << Format("%.3f", G.Ratio) << " | <= " << Format("%g", G.Most) << " | "
          << (G.Ratio <= G.Most ? "yes" : "**no**") << " |\n";

  std::string Header = "Machine: " + Machine() + ". Page-cached files, median of " + std::to_string(Runs) +
                       " runs after a warm-up.\n\n";
  printf("%s%s%s\n", Header.c_str(), Table.str().c_str(), Note.c_str());
  if (!Markdown.empty()) {
    std::ofstream Out(Markdown);
    Out << "# Benchmarks\n\nMade by `bash bench/run`; see the README. " << Header << Table.str()
        << (Note.empty() ? "" : "\n" + Note + "\n");
  }
  return 0;
}
