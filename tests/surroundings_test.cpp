// Both programs started the way scripts and careless users start them:
// closed standard streams, pipes and devices where files belong, a patch
// written to standard output, signals and limits in the middle of a run,
// inputs and patches that change while they are read, and outputs that
// already exist as links or with permissions of their own. Linux only: it
// drives the programs through fork and /proc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "harness.h"
#include "patches.h"
#include "texts.h"

namespace {

#ifdef __linux__

// How the child is started, beyond the harness's plain way.
struct Launch {
  std::vector<int> Closed;       // descriptors left closed in the child
  int Input = -1;                // its standard input, else the null device
  int Output = -1;               // its standard output, else a pipe that is read back
  rlim_t FileSizeLimit = RLIM_INFINITY;
  std::vector<int> Ignored;      // signals it starts with ignored, as nohup does
  bool AsNobody = false;         // drops root's rights before it starts
};

struct Ended {
  std::string Output;
  bool Killed = false;  // ended by a signal, rather than by exit
  int Code = -1;        // the exit status, or the signal
};

struct Child {
  pid_t Pid = -1;
  int Output = -1;
};

Child Start(const std::string& Program, const std::vector<std::string>& Args, const fs::path& Dir,
            const Launch& How = {}) {
  std::vector<std::string> Words = {Program};
  Words.insert(Words.end(), Args.begin(), Args.end());
  std::vector<char*> Argv;
  for (std::string& Word : Words) Argv.push_back(Word.data());
  Argv.push_back(nullptr);
  std::string Folder = Dir.string();

  int Out[2] = {-1, -1};
  if (How.Output < 0 && pipe(Out) != 0) throw std::runtime_error("pipe");
  pid_t Pid = fork();
  if (Pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    sigset_t None;
    sigemptyset(&None);
    sigprocmask(SIG_SETMASK, &None, nullptr);
    for (int Signal = 1; Signal < NSIG; Signal++) signal(Signal, SIG_DFL);
    for (int Signal : How.Ignored) signal(Signal, SIG_IGN);
    if (chdir(Folder.c_str()) != 0) _exit(126);
    int Null = open("/dev/null", O_RDWR);
    dup2(How.Input >= 0 ? How.Input : Null, 0);
    dup2(How.Output >= 0 ? How.Output : Out[1], 1);
    dup2(Null, 2);
    for (int Fd = 3; Fd < 256; Fd++) close(Fd);
    for (int Fd : How.Closed) close(Fd);
    struct rlimit NoCore = {0, 0};  // SIGQUIT would leave a core file in the folder
    setrlimit(RLIMIT_CORE, &NoCore);
    if (How.FileSizeLimit != RLIM_INFINITY) {
      struct rlimit Limit = {How.FileSizeLimit, How.FileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &Limit);
    }
    if (How.AsNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  if (How.Output < 0) close(Out[1]);
  return {Pid, Out[0]};
}

Ended Wait(const Child& Run) {
  Ended Result;
  if (Run.Output >= 0) {
    char Chunk[65536];
    ssize_t Got;
    while ((Got = read(Run.Output, Chunk, sizeof Chunk)) > 0) Result.Output.append(Chunk, static_cast<std::size_t>(Got));
    close(Run.Output);
  }
  int Status = 0;
  waitpid(Run.Pid, &Status, 0);
  Result.Killed = WIFSIGNALED(Status);
  Result.Code = Result.Killed ? WTERMSIG(Status) : WEXITSTATUS(Status);
  return Result;
}

Ended RunWith(const std::string& Program, const std::vector<std::string>& Args, const fs::path& Dir,
              const Launch& How = {}) {
  return Wait(Start(Program, Args, Dir, How));
}

// Waits until the child has read Bytes (so that it is well inside its
// work), as /proc counts them.
void WaitUntilRead(pid_t Pid, std::int64_t Bytes) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::ifstream Io("/proc/" + std::to_string(Pid) + "/io");
    std::string Key;
    std::int64_t Value = 0;
    while (Io >> Key >> Value)
      if (Key == "rchar:") break;
    if (Key == "rchar:" && Value >= Bytes) return;
    ASSERT_LT(std::chrono::steady_clock::now(), Deadline) << "the program never read " << Bytes << " bytes";
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::set<std::string> Listing(const fs::path& Dir) {
  std::set<std::string> Names;
  for (const auto& Entry : fs::directory_iterator(Dir)) Names.insert(Entry.path().filename().string());
  return Names;
}

bool MakeSparse(const fs::path& Path, std::int64_t Size, const std::string& Head = "") {
  int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (Fd < 0) return false;
  bool Made = ftruncate(Fd, Size) == 0 &&
              (Head.empty() || pwrite(Fd, Head.data(), Head.size(), 0) == static_cast<ssize_t>(Head.size()));
  close(Fd);
  return Made;
}

const std::string Original = "The original file, version one, with some bytes to change.";
const std::string Modified = "The original file, version TWO, with more bytes to change!";

class Surroundings : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS("these runs are started with fork and exec and watched through /proc: Linux programs only");
    SKIP_UNDER_LAUNCHER("these runs start the program itself, with fork and exec, and watch it through /proc");
    WriteFile(Dir / "o", Original);
    WriteFile(Dir / "n", Modified);
    WriteFile(Dir / "t", Original);
    ASSERT_EQ(RunProgram(Forgepatch, {"-q", "o", "n", "p"}, Dir.Path()).Status, 0);
    Patch = ReadFile(Dir / "p");
  }
  TempDir Dir;
  std::string Patch;
};

// ---- standard streams --------------------------------------------------------

TEST_F(Surroundings, ClosedStandardStreamsNeverBecomeAFileOfTheRun) {
  for (std::vector<int> Closed : {std::vector<int>{1}, {0, 1, 2}, {2}}) {
    std::string Label = "closed:";
    for (int Fd : Closed) Label.append(1, ' ').append(std::to_string(Fd));
    WriteFile(Dir / "t", Original);
    Launch How;
    How.Closed = Closed;
    Ended Applied = RunWith(Fitpatch, {"t", "p"}, Dir.Path(), How);
    EXPECT_FALSE(Applied.Killed) << Label;
    EXPECT_EQ(Applied.Code, 0) << Label;
    EXPECT_EQ(ReadFile(Dir / "t"), Modified) << Label;

    Ended Made = RunWith(Forgepatch, {"o", "n", "p2"}, Dir.Path(), How);
    EXPECT_EQ(Made.Code, 0) << Label;
    EXPECT_EQ(ReadFile(Dir / "p2"), Patch) << Label;
    EXPECT_EQ(ReadFile(Dir / "o"), Original) << Label;
  }
}

TEST_F(Surroundings, APatchWrittenToStandardOutputIsAllThatGoesThere) {
  // Not quiet, so that any progress text would land in the stream.
  for (const char* Name : {"/dev/stdout", "/proc/self/fd/1"}) {
    Ended Made = RunWith(Forgepatch, {"o", "n", Name}, Dir.Path());
    EXPECT_EQ(Made.Code, 0) << Name;
    EXPECT_EQ(Hex(Made.Output), Hex(Patch)) << Name;
  }
  // Without changes the stream still gets a patch, of the header alone.
  Ended Same = RunWith(Forgepatch, {"o", "o", "/dev/stdout"}, Dir.Path());
  EXPECT_EQ(Same.Code, 0);
  EXPECT_EQ(Hex(Same.Output), Hex(Header()));
  // A failure says nothing there either: the status tells.
  Ended Failed = RunWith(Forgepatch, {"o", "missing", "/dev/stdout"}, Dir.Path());
  EXPECT_EQ(Failed.Code, 1);
}

TEST_F(Surroundings, APatchToAFileThatIsStandardOutputHoldsThePatchAlone) {
  int File = open((Dir / "out.zrk").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(File, 0);
  Launch How;
  How.Output = File;
  Ended Made = RunWith(Forgepatch, {"o", "n", "/dev/stdout"}, Dir.Path(), How);
  close(File);
  EXPECT_EQ(Made.Code, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "out.zrk")), Hex(Patch));
}

// ---- pipes and devices where files belong ------------------------------------

TEST_F(Surroundings, APatchThatCannotBeReadTwiceIsRefusedBeforeAnyWrite) {
  auto RefusalFor = [](const std::string& Name) {
    return "Cannot read " + Name +
           ": it is a pipe or a device, which cannot be read twice; save the patch to a file first and apply that\n";
  };
  // Through a pipe on standard input.
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  ASSERT_EQ(write(Pipe[1], Patch.data(), Patch.size()), static_cast<ssize_t>(Patch.size()));
  close(Pipe[1]);
  Launch FromPipe;
  FromPipe.Input = Pipe[0];
  Ended Piped = RunWith(Fitpatch, {"-q", "t", "/dev/stdin"}, Dir.Path(), FromPipe);
  close(Pipe[0]);
  EXPECT_EQ(Piped.Output, RefusalFor("/dev/stdin"));
  EXPECT_EQ(Piped.Code, 1);

  // A FIFO that nobody writes: refused at once, no wait for a writer.
  ASSERT_EQ(mkfifo((Dir / "fifo").c_str(), 0644), 0);
  Ended Fifo = RunWith(Fitpatch, {"-q", "t", "fifo"}, Dir.Path());
  EXPECT_EQ(Fifo.Output, RefusalFor("fifo"));
  EXPECT_EQ(Fifo.Code, 1);

  // A character device.
  Ended Device = RunWith(Fitpatch, {"-q", "t", "/dev/zero"}, Dir.Path());
  EXPECT_EQ(Device.Output, RefusalFor("/dev/zero"));
  EXPECT_EQ(Device.Code, 1);

  EXPECT_EQ(ReadFile(Dir / "t"), Original);
}

TEST_F(Surroundings, InputsMustBeFilesOrDiscs) {
  ASSERT_EQ(mkfifo((Dir / "fifo").c_str(), 0644), 0);
  WriteFile(Dir / "out", "keep me");
  for (auto [First, Second] : {std::pair{"/dev/urandom", "/dev/zero"}, {"o", "/dev/zero"}, {"fifo", "n"}, {"o", "fifo"}}) {
    Ended Made = RunWith(Forgepatch, {"-q", First, Second, "out"}, Dir.Path());
    std::string Refused = std::string(First) == "o" ? Second : First;
    EXPECT_EQ(Made.Output, "Cannot read " + Refused + ": it is neither a regular file nor a block device\n");
    EXPECT_EQ(Made.Code, 1);
  }
  EXPECT_EQ(ReadFile(Dir / "out"), "keep me");
}

// A loop device stands in for a disc drive; it needs root and losetup.
TEST_F(Surroundings, ADiscIsReadLikeAFile) {
  std::string Disc = Original + std::string(4096 - Original.size(), '\0');
  std::string Changed = Modified + std::string(4096 - Modified.size(), '\0');
  WriteFile(Dir / "disc.img", Disc);
  WriteFile(Dir / "changed.img", Changed);
  std::string Command = "losetup -f --show " + (Dir / "disc.img").string() + " 2>/dev/null";
  FILE* Setup = geteuid() == 0 ? popen(Command.c_str(), "r") : nullptr;
  char Device[256] = {};
  bool Attached = Setup != nullptr && fgets(Device, sizeof Device, Setup) != nullptr;
  if (Setup != nullptr) pclose(Setup);
  if (!Attached) GTEST_SKIP() << "no loop device can be set up here (needs root and losetup)";
  Device[strcspn(Device, "\n")] = 0;
  Ended Made = RunWith(Forgepatch, {"-q", Device, "changed.img", "disc.zrk"}, Dir.Path());
  Ended Reference = RunWith(Forgepatch, {"-q", "disc.img", "changed.img", "file.zrk"}, Dir.Path());
  if (system(("losetup -d " + std::string(Device)).c_str()) != 0) ADD_FAILURE() << "cannot detach " << Device;
  EXPECT_EQ(Made.Output, "");
  EXPECT_EQ(Made.Code, 0);
  EXPECT_EQ(Reference.Code, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "disc.zrk")), Hex(ReadFile(Dir / "file.zrk")));
}

TEST_F(Surroundings, AFifoAsTheOutputTakesThePatchAndASignalEndsTheWaitForAReader) {
  ASSERT_EQ(mkfifo((Dir / "fifo").c_str(), 0644), 0);
  // With a reader, the patch goes through.
  std::string Received;
  std::thread Reader([&] { Received = ReadFile(Dir / "fifo"); });
  Ended Made = RunWith(Forgepatch, {"-q", "o", "n", "fifo"}, Dir.Path());
  Reader.join();
  EXPECT_EQ(Made.Code, 0);
  EXPECT_EQ(Hex(Received), Hex(Patch));

  // Without one, the program waits in the open; SIGINT still ends it.
  Child Waiting = Start(Forgepatch, {"-q", "o", "n", "fifo"}, Dir.Path());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(Waiting.Pid, SIGINT);
  Ended Interrupted = Wait(Waiting);
  EXPECT_TRUE(Interrupted.Killed);
  EXPECT_EQ(Interrupted.Code, SIGINT);
  EXPECT_TRUE(fs::is_fifo(Dir / "fifo"));
}

// ---- runs that end early -----------------------------------------------------

class LongRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new TempDir;
    // 2 GiB of zeros behind 8 MiB of changes: the scan takes a while.
    Sparse = MakeSparse(*Dir / "o", std::int64_t{1} << 31) &&
             MakeSparse(*Dir / "n", std::int64_t{1} << 31, std::string(8 << 20, '\xff'));
  }
  static void TearDownTestSuite() { delete Dir; }
  void SetUp() override {
    SKIP_ON_WINDOWS("these runs are started with fork and exec and watched through /proc: Linux programs only");
    SKIP_UNDER_LAUNCHER("these runs start the program itself, with fork and exec, and watch it through /proc");
    if (!Sparse) GTEST_SKIP() << "this file system has no sparse files";
    Work = std::make_unique<TempDir>();
    fs::permissions(Work->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::create_symlink(*Dir / "o", *Work / "o");
    fs::create_symlink(*Dir / "n", *Work / "n");
  }
  static TempDir* Dir;
  static bool Sparse;
  std::unique_ptr<TempDir> Work;
};
TempDir* LongRuns::Dir = nullptr;
bool LongRuns::Sparse = false;

struct EndCase {
  const char* Name;
  int Signal;            // sent once the scan is well under way; 0: none
  rlim_t FileSizeLimit;  // RLIM_INFINITY: none
  bool Killed;           // ends by the signal (else with status 1)
  std::string Output;    // what it prints
};
void PrintTo(const EndCase& Case, std::ostream* Out) { *Out << Case.Name; }

class RunEndedEarly : public LongRuns, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RunEndedEarly, LeavesNoPatchAndAnExistingOneAsItWas) {
  const EndCase& Case = GetParam();
  for (bool Existing : {false, true}) {
    if (Existing) WriteFile(*Work / "p", "the old patch");
    std::set<std::string> Before = Listing(Work->Path());
    Launch How;
    How.FileSizeLimit = Case.FileSizeLimit;
    Child Run = Start(Forgepatch, {"-q", "o", "n", "p"}, Work->Path(), How);
    if (Case.Signal != 0) {
      WaitUntilRead(Run.Pid, 64 << 20);
      kill(Run.Pid, Case.Signal);
    }
    Ended Result = Wait(Run);
    EXPECT_EQ(Result.Output, Case.Output);
    EXPECT_EQ(Result.Killed, Case.Killed) << "existing: " << Existing;
    EXPECT_EQ(Result.Code, Case.Killed ? Case.Signal : 1) << "existing: " << Existing;
    EXPECT_EQ(Listing(Work->Path()), Before) << "nothing made, nothing removed; existing: " << Existing;
    if (Existing) {
      EXPECT_EQ(ReadFile(*Work / "p"), "the old patch");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunEndedEarly,
    ::testing::Values(EndCase{"Kill", SIGKILL, RLIM_INFINITY, true, ""},
                      EndCase{"Quit", SIGQUIT, RLIM_INFINITY, true, ""},
                      EndCase{"Interrupt", SIGINT, RLIM_INFINITY, true, ""},
                      EndCase{"Terminate", SIGTERM, RLIM_INFINITY, true, ""},
                      EndCase{"HangUp", SIGHUP, RLIM_INFINITY, true, ""},
                      EndCase{"FileSizeLimit", 0, 1 << 20, false, "Cannot write p: File too large\n"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(LongRuns, ASignalTheCallerIgnoresDoesNotStopTheRun) {
  Launch AsNohup;
  AsNohup.Ignored = {SIGHUP};
  Child Run = Start(Forgepatch, {"-q", "o", "n", "p"}, Work->Path(), AsNohup);
  WaitUntilRead(Run.Pid, 64 << 20);
  kill(Run.Pid, SIGHUP);
  Ended Result = Wait(Run);
  EXPECT_FALSE(Result.Killed);
  EXPECT_EQ(Result.Code, 0);
  // A whole patch: the header and 8 MiB of changes in records of 255 bytes.
  std::int64_t Data = 8 << 20, Records = (Data + 254) / 255;
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(*Work / "p")), 56 + Records * 5 + Data);
}

TEST_F(LongRuns, AnInputThatChangesLengthDuringTheScanIsAFailure) {
  // Copies, so that they can be cut and grown; sparse like the originals.
  for (auto [Changed, Size] : {std::pair{"o", std::int64_t{1} << 20}, {"n", std::int64_t{1} << 20},
                               {"n", (std::int64_t{1} << 31) + 1}}) {
    fs::remove(*Work / "o");
    fs::remove(*Work / "n");
    ASSERT_TRUE(MakeSparse(*Work / "o", std::int64_t{1} << 31));
    ASSERT_TRUE(MakeSparse(*Work / "n", std::int64_t{1} << 31, std::string(1 << 20, '\xff')));
    WriteFile(*Work / "p", "the old patch");
    Child Run = Start(Forgepatch, {"-q", "o", "n", "p"}, Work->Path());
    WaitUntilRead(Run.Pid, 64 << 20);
    ASSERT_EQ(truncate((*Work / Changed).c_str(), Size), 0);
    Ended Result = Wait(Run);
    EXPECT_EQ(Result.Output, std::string("Cannot read ") + Changed + ": its length changed while it was read\n")
        << Changed << " to " << Size;
    EXPECT_EQ(Result.Code, 1);
    EXPECT_EQ(ReadFile(*Work / "p"), "the old patch");
  }
}

// ---- an existing output ------------------------------------------------------

TEST_F(Surroundings, AReplacedOutputKeepsItsPermissionsAndLinksStayLinks) {
  WriteFile(Dir / "mode.zrk", "old");
  fs::permissions(Dir / "mode.zrk", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(RunWith(Forgepatch, {"-q", "o", "n", "mode.zrk"}, Dir.Path()).Code, 0);
  EXPECT_EQ(ReadFile(Dir / "mode.zrk"), Patch);
  EXPECT_EQ(fs::status(Dir / "mode.zrk").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A symbolic link to a file in another folder: that file is replaced, in
  // its own folder, and the link stays.
  fs::create_directory(Dir / "elsewhere");
  WriteFile(Dir / "elsewhere" / "real.zrk", "old");
  fs::create_symlink("elsewhere/real.zrk", Dir / "link.zrk");
  EXPECT_EQ(RunWith(Forgepatch, {"-q", "o", "n", "link.zrk"}, Dir.Path()).Code, 0);
  EXPECT_TRUE(fs::is_symlink(Dir / "link.zrk"));
  EXPECT_EQ(ReadFile(Dir / "elsewhere" / "real.zrk"), Patch);
  EXPECT_EQ(Listing(Dir / "elsewhere"), std::set<std::string>{"real.zrk"});

  // A file with two names is written through: both see the patch.
  WriteFile(Dir / "one.zrk", "old");
  fs::create_hard_link(Dir / "one.zrk", Dir / "two.zrk");
  EXPECT_EQ(RunWith(Forgepatch, {"-q", "o", "n", "two.zrk"}, Dir.Path()).Code, 0);
  EXPECT_EQ(ReadFile(Dir / "one.zrk"), Patch);
  EXPECT_EQ(fs::hard_link_count(Dir / "two.zrk"), 2u);
}

TEST_F(Surroundings, NoChangesRemoveAnExistingOutputOutsideQuietMode) {
  WriteFile(Dir / "old.zrk", "old");
  Ended Loud = RunWith(Forgepatch, {"o", "o", "old.zrk"}, Dir.Path());
  EXPECT_EQ(Loud.Output, MakerNoChanges);
  EXPECT_EQ(Loud.Code, 0);
  EXPECT_FALSE(fs::exists(Dir / "old.zrk"));
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o", "p", "t"}));
}

TEST_F(Surroundings, AFolderThatTakesNoNewFileIsWrittenThrough) {
  fs::create_directory(Dir / "locked");
  WriteFile(Dir / "locked" / "p.zrk", "old");
  bool Root = geteuid() == 0;
  if (Root) {
    // Root writes into any folder: let the run be nobody's, who owns the
    // patch but not the folder.
    fs::permissions(Dir.Path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    for (const char* Name : {"o", "n"})
      fs::permissions(Dir / Name, fs::perms::others_read, fs::perm_options::add);
    ASSERT_EQ(chown((Dir / "locked" / "p.zrk").c_str(), 65534, 65534), 0);
  } else {
    fs::permissions(Dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  }
  std::string Program = Forgepatch;
  if (Root) {
    // The build may lie in a folder nobody cannot enter (root's home): run
    // a copy from the test's own folder.
    fs::copy_file(Forgepatch, Dir / "Forgepatch");
    Program = (Dir / "Forgepatch").string();
  }
  Launch How;
  How.AsNobody = Root;
  Ended Made = RunWith(Program, {"-q", "o", "n", "locked/p.zrk"}, Dir.Path(), How);
  EXPECT_EQ(Made.Output, "");
  EXPECT_EQ(Made.Code, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "locked" / "p.zrk")), Hex(Patch));
  fs::permissions(Dir / "locked", fs::perms::owner_all);
}

// ---- a patch that changes between the check and the application -------------

TEST(ChangingPatch, TheApplicationWritesOnlyWhatTheCheckApprovedOrFails) {
  SKIP_ON_WINDOWS("these runs are started with fork and exec and watched through /proc: Linux programs only");
  SKIP_UNDER_LAUNCHER("these runs start the program itself, with fork and exec, and watch it through /proc");
  TempDir Dir;
  // A patch of 128 MiB of adjacent records: the check reads it once, the
  // application reads it again while it writes.
  constexpr std::int64_t Records = (std::int64_t{128} << 20) / 260;
  {
    std::ofstream Out(Dir / "p", std::ios::binary);
    Out << Header();
    std::string Data(255, 'x');
    for (std::int64_t i = 0; i < Records; i++) Out << Change(static_cast<std::int32_t>(i * 255), Data);
  }
  std::int64_t Size = static_cast<std::int64_t>(fs::file_size(Dir / "p"));
  struct Change {
    const char* Name;
    std::function<void()> Do;
  };
  std::vector<Change> Changes = {
      {"CutAtARecord", [&] { ASSERT_EQ(truncate((Dir / "p").c_str(), 56 + (Records - 10) * 260), 0); }},
      {"CutInsideARecord", [&] { ASSERT_EQ(truncate((Dir / "p").c_str(), Size - 100), 0); }},
      {"GrownByARecord", [&] {
         std::ofstream Out(Dir / "p", std::ios::binary | std::ios::app);
         Out << ::Change(0, "late");
       }},
      {"ADataByteNearTheEnd", [&] {
         int Fd = open((Dir / "p").c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(Fd, "y", 1, Size - 3), 1);
         close(Fd);
       }},
  };
  std::string Pristine = ReadFile(Dir / "p");
  for (const Change& Case : Changes) {
    WriteFile(Dir / "p", Pristine);
    WriteFile(Dir / "t", "");
    Child Run = Start(Fitpatch, {"-q", "t", "p"}, Dir.Path());
    // Past the check, early in the application.
    WaitUntilRead(Run.Pid, Size + (16 << 20));
    Case.Do();
    Ended Result = Wait(Run);
    EXPECT_EQ(Result.Output, "Cannot apply p: it changed while it was applied; apply it again to a fresh copy of the original\n")
        << Case.Name;
    EXPECT_EQ(Result.Code, 1) << Case.Name;
  }
}

#endif  // __linux__

}  // namespace
