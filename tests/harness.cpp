// SPDX-License-Identifier: MIT
#include "harness.h"
#include "model.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

static std::string ProgramPath(const char* Variable, const char* Built) {
  const char* Named = getenv(Variable);
  return Named != nullptr && *Named != '\0' ? Named : Built;
}

const std::string Forgepatch = ProgramPath("FORGEPATCH_TEST_FORGEPATCH", FORGEPATCH_PROGRAM);
const std::string Fitpatch = ProgramPath("FORGEPATCH_TEST_FITPATCH", FITPATCH_PROGRAM);

// Told from the environment, not from Forgepatch, so that it holds in the
// static initializers of other files too.
bool OnWindows() {
  static const bool Windows = [] {
    std::string Program = ProgramPath("FORGEPATCH_TEST_FORGEPATCH", FORGEPATCH_PROGRAM);
    std::string Tail = Program.size() >= 4 ? Program.substr(Program.size() - 4) : "";
    for (char& C : Tail) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return Tail == ".exe";
  }();
  return Windows;
}

std::string NullDevice() { return OnWindows() ? "NUL" : "/dev/null"; }

std::string CopyForNobody(const std::string& Program, const fs::path& Folder) {
  fs::path Copy = Folder / fs::path(Program).filename();
  if (!fs::exists(Copy)) fs::copy_file(Program, Copy);
  return Copy.string();
}

bool WindowsForbidsName(std::string_view Name) {
  for (unsigned char C : Name)
    if (C < 32 || std::string_view("<>:\"|?*").find(static_cast<char>(C)) != std::string_view::npos) return true;
  return false;
}

bool IsUtf8(std::string_view Bytes) {
  std::size_t i = 0;
  while (i < Bytes.size()) {
    auto Lead = static_cast<unsigned char>(Bytes[i]);
    std::size_t Length = Lead < 0x80 ? 1 : (Lead >> 5) == 6 ? 2 : (Lead >> 4) == 14 ? 3 : (Lead >> 3) == 30 ? 4 : 0;
    if (Length == 0 || (Length > 1 && Lead < 0xc2) || i + Length > Bytes.size()) return false;
    std::uint32_t Code = Length == 1 ? Lead : Lead & (0x7f >> Length);
    for (std::size_t k = 1; k < Length; k++) {
      auto Next = static_cast<unsigned char>(Bytes[i + k]);
      if ((Next >> 6) != 2) return false;
      Code = Code << 6 | (Next & 0x3f);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((Length == 3 && Code < 0x800) || (Length == 4 && (Code < 0x10000 || Code > 0x10ffff)) ||
        (Code >= 0xd800 && Code <= 0xdfff))
      return false;
    i += Length;
  }
  return true;
}

// The words of FORGEPATCH_TEST_LAUNCHER, split at blanks.
static std::vector<std::string> Launcher() {
  std::vector<std::string> Words;
  std::istringstream Text(ProgramPath("FORGEPATCH_TEST_LAUNCHER", ""));
  for (std::string Word; Text >> Word;) Words.push_back(Word);
  return Words;
}

// Output of a Windows program with the line breaks of Linux. A line break
// without its CR is a fault: the text stream writes every one as CR LF.
static std::string LinuxLineBreaks(const std::string& Raw) {
  std::string Text;
  for (std::size_t i = 0; i < Raw.size(); i++) {
    if (Raw[i] == '\r' && i + 1 < Raw.size() && Raw[i + 1] == '\n') continue;
    if (Raw[i] == '\n' && (i == 0 || Raw[i - 1] != '\r'))
      ADD_FAILURE() << "a line break without CR at byte " << i << " of the output: " << Hex(Raw);
    Text += Raw[i];
  }
  return Text;
}

static std::string ReadAll(int Fd) {
  std::string Bytes;
  char Chunk[65536];
  ssize_t Got;
  while ((Got = read(Fd, Chunk, sizeof Chunk)) > 0) Bytes.append(Chunk, static_cast<std::size_t>(Got));
  return Bytes;
}

// Where a launcher given by name alone is found: the first match on PATH.
// Looked up before the fork, since the child may only make calls that are
// safe after a fork.
static std::string OnPath(const std::string& Name) {
  if (Name.find('/') != std::string::npos) return Name;
  std::istringstream Folders(ProgramPath("PATH", "/usr/bin:/bin"));
  for (std::string Folder; std::getline(Folders, Folder, ':');) {
    std::string Candidate = (Folder.empty() ? "." : Folder) + "/" + Name;
    if (access(Candidate.c_str(), X_OK) == 0) return Candidate;
  }
  return Name;
}

Started StartProgram(const std::string& Program, const std::vector<std::string>& Args,
                     const fs::path& Dir, const Launch& How) {
  std::vector<std::string> Words = Launcher();
  Words.push_back(Program);
  Words.insert(Words.end(), Args.begin(), Args.end());
  std::string Path = OnPath(Words[0]);
  std::vector<char*> Argv;
  for (std::string& Word : Words) Argv.push_back(Word.data());
  Argv.push_back(nullptr);
  std::string Folder = Dir.string();
  std::vector<std::string> Variables = ProgramEnvironment(Program);
  std::vector<char*> Envp;
  for (std::string& Variable : Variables) Envp.push_back(Variable.data());
  Envp.push_back(nullptr);

  int Out[2] = {-1, -1};
  if (How.Output < 0 && pipe(Out) != 0) throw std::runtime_error("pipe");
  // Standard error goes to a file, so a long sanitizer report cannot block
  // the child while the parent reads standard output.
  char ErrName[] = "/tmp/harness-stderr-XXXXXX";
  int Err = mkstemp(ErrName);
  if (Err < 0) throw std::runtime_error("mkstemp");
  unlink(ErrName);

  pid_t Child = fork();
  if (Child < 0) throw std::runtime_error("cannot start " + Program);
  if (Child == 0) {
    // Only calls that are safe after a fork from here to the exec: another
    // thread of the test may hold a lock.
    sigset_t None;
    sigemptyset(&None);
    sigprocmask(SIG_SETMASK, &None, nullptr);
    for (int Signal = 1; Signal < NSIG; Signal++) signal(Signal, SIG_DFL);
    for (int Signal : How.Ignored) signal(Signal, SIG_IGN);
    if (chdir(Folder.c_str()) != 0) _exit(126);
    int Null = open("/dev/null", O_RDWR);
    dup2(How.Input >= 0 ? How.Input : Null, 0);
    dup2(How.Output >= 0 ? How.Output : Out[1], 1);
    dup2(Err, 2);
    for (int Fd = 3; Fd < 256; Fd++) close(Fd);
    for (int Fd : How.Closed) close(Fd);
    struct rlimit NoCore = {0, 0};  // SIGQUIT would leave a core file in the folder
    setrlimit(RLIMIT_CORE, &NoCore);
    if (How.FileSizeLimit != RLIM_INFINITY) {
      struct rlimit Limit = {How.FileSizeLimit, How.FileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &Limit);
    }
    if (How.AsNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    if (How.Umask >= 0) umask(static_cast<mode_t>(How.Umask));
    if (How.Descriptors != RLIM_INFINITY) {
      struct rlimit Limit = {How.Descriptors, How.Descriptors};
      setrlimit(RLIMIT_NOFILE, &Limit);
    }
#ifdef __linux__
    if (How.EmptyDevices && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0))
      _exit(125);
#endif
    execve(Path.c_str(), Argv.data(), Envp.data());
    _exit(127);
  }
  if (How.Output < 0) close(Out[1]);
  return {Child, Out[0], Err};
}

RunResult WaitFor(const Started& Program) {
  RunResult Result;
  if (Program.Output >= 0) {
    Result.RawOutput = ReadAll(Program.Output);
    close(Program.Output);
  }
  Result.Output = OnWindows() ? LinuxLineBreaks(Result.RawOutput) : Result.RawOutput;
  int WaitStatus = Program.Ended;
  if (Program.Ended == -1) waitpid(Program.Pid, &WaitStatus, 0);
  Result.Status = WIFEXITED(WaitStatus) ? WEXITSTATUS(WaitStatus) : 128 + WTERMSIG(WaitStatus);
  Result.Signal = WIFSIGNALED(WaitStatus) ? WTERMSIG(WaitStatus) : 0;
  lseek(Program.Errors, 0, SEEK_SET);
  Result.Errors = ReadAll(Program.Errors);
  close(Program.Errors);
  return Result;
}

RunResult WaitAtMost(const Started& Program, int Seconds, bool& Hung) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  Hung = false;
  // Looked at without reaping, so that WaitFor still gets the status.
  siginfo_t Info;
  for (;;) {
    Info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(Program.Pid), &Info, WEXITED | WNOHANG | WNOWAIT) != 0 || Info.si_pid != 0)
      break;
    if (std::chrono::steady_clock::now() > Deadline) {
      Hung = true;
      kill(Program.Pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WaitFor(Program);
}

bool CanEmptyDevices() {
#ifdef __linux__
  static const bool Can = [] {
    if (geteuid() != 0) return false;
    pid_t Child = fork();
    if (Child < 0) return false;
    if (Child == 0) {
      bool Made = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("none", "/dev", "tmpfs", 0, "mode=0755") == 0 && access("/dev/null", F_OK) != 0;
      _exit(Made ? 0 : 1);
    }
    int WaitStatus = 0;
    return waitpid(Child, &WaitStatus, 0) == Child && WIFEXITED(WaitStatus) && WEXITSTATUS(WaitStatus) == 0;
  }();
  return Can;
#else
  return false;
#endif
}

// Wine now and then fails to start a program at all (it finds the place of
// the system's shared data taken, and says "wine: failed to map the shared
// user data: c0000018"): status 1 before the program's first instruction.
// Its loader's messages say "wine: ", which no program of ours prints, and
// nothing of the program has run then, so it is started again; a failure
// of the program itself never carries them.
bool WineFailedToStart(const RunResult& Result) {
  if (!OnWindows() || Result.Status != 1 || !Result.RawOutput.empty()) return false;
  // A line of its loader, alone ("wine: ...") or after the name of the
  // error's class, channel and function ("err:virtual:virtual_alloc_first_teb wine: ...").
  std::istringstream Lines(Result.Errors);
  for (std::string Line; std::getline(Lines, Line);) {
    std::size_t Start = 0;
    if (Line.rfind("err:", 0) == 0 || Line.find(":err:") != std::string::npos) {
      std::size_t Blank = Line.find(' ');
      if (Blank == std::string::npos) continue;
      Start = Blank + 1;
    }
    if (Line.compare(Start, 6, "wine: ") == 0) return true;
  }
  return false;
}

RunResult RunProgram(const std::string& Program, const std::vector<std::string>& Args,
                     const fs::path& Dir, const Launch& How) {
  RunResult Result = WaitFor(StartProgram(Program, Args, Dir, How));
  for (int Again = 0; Again < 5 && WineFailedToStart(Result); Again++) {
    std::fprintf(stderr, "Wine failed to start %s (%s), so it is started again\n", Program.c_str(),
                 Result.Errors.substr(0, Result.Errors.find('\n')).c_str());
    Result = WaitFor(StartProgram(Program, Args, Dir, How));
  }
  return Result;
}

RunResult RunSilent(const std::string& Program, const std::vector<std::string>& Args,
                    const fs::path& Dir, const Launch& How) {
  RunResult Result = RunProgram(Program, Args, Dir, How);
  EXPECT_EQ(Result.Errors, "") << "standard error must stay silent";
  return Result;
}

TempDir::TempDir() {
  std::string Template = (fs::temp_directory_path() / "zrk-test-XXXXXX").string();
  if (mkdtemp(Template.data()) == nullptr) throw std::runtime_error("mkdtemp");
  Path_ = Template;
}

TempDir::~TempDir() {
  std::error_code Ignored;
  // A FUSE file system may skip names in a folder read while it is being
  // emptied: the folder then stays, and a second pass removes it.
  for (int Pass = 0; Pass < 3 && fs::exists(fs::symlink_status(Path_, Ignored)); Pass++) fs::remove_all(Path_, Ignored);
}

std::string ReadFile(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + Path.string());
  std::ostringstream Bytes;
  Bytes << In.rdbuf();
  return Bytes.str();
}

void WriteFile(const fs::path& Path, std::string_view Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  if (!Out) throw std::runtime_error("cannot write " + Path.string());
}

std::string Repeat(char Byte, std::size_t Count) { return std::string(Count, Byte); }

std::string RandomBytes(std::size_t Count, std::mt19937_64& Random) {
  std::string Bytes(Count, '\0');
  for (char& Byte : Bytes) Byte = static_cast<char>(Random());
  return Bytes;
}

std::string Hex(std::string_view Bytes) {
  static const char Digits[] = "0123456789abcdef";
  std::string Text;
  for (unsigned char Byte : Bytes) {
    if (!Text.empty()) Text += ' ';
    Text += Digits[Byte >> 4];
    Text += Digits[Byte & 15];
  }
  return Text;
}

std::string FirstDifference(const std::string& Got, const std::string& Want) {
  if (Got == Want) return "";
  std::size_t i = 0;
  while (i < Got.size() && i < Want.size() && Got[i] == Want[i]) i++;
  return "lengths " + std::to_string(Got.size()) + " and " + std::to_string(Want.size()) +
         ", first difference at byte " + std::to_string(i);
}

std::string ReadRange(const fs::path& Path, std::int64_t Offset, std::size_t Count) {
  std::string Bytes(Count, '\0');
  int Fd = open(Path.c_str(), O_RDONLY);
  ssize_t Got = Fd < 0 ? -1 : pread(Fd, Bytes.data(), Count, Offset);
  if (Fd >= 0) close(Fd);
  Bytes.resize(Got < 0 ? 0 : static_cast<std::size_t>(Got));
  return Bytes;
}

std::string ContentsOf(const fs::path& Path) { return fs::exists(Path) ? ReadFile(Path) : "(no file)"; }

std::set<std::string> Listing(const fs::path& Folder) {
  std::set<std::string> Names;
  for (const auto& Entry : fs::directory_iterator(Folder)) Names.insert(Entry.path().filename().string());
  return Names;
}

std::set<std::string> NewNames(const std::set<std::string>& Before, const std::set<std::string>& After) {
  std::set<std::string> New;
  for (const std::string& Name : After)
    if (Before.count(Name) == 0) New.insert(Name);
  return New;
}

bool MakeSparse(const fs::path& Path, std::int64_t Size, std::int64_t Offset, std::string_view Data) {
  int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (Fd < 0) return false;
  bool Made = ftruncate(Fd, Size) == 0 &&
              (Data.empty() || pwrite(Fd, Data.data(), Data.size(), Offset) == static_cast<ssize_t>(Data.size()));
  struct stat Info;
  Made = Made && fstat(Fd, &Info) == 0 && Info.st_blocks * 512 < Size / 2;
  close(Fd);
  return Made;
}

bool MakeLongInputs(const fs::path& Dir, std::int64_t Size) {
  return MakeSparse(Dir / "o", Size) && MakeSparse(Dir / "n", Size, 0, std::string(8 << 20, '\xff'));
}

std::int64_t WriteAdjacentRecords(const fs::path& Path, std::int64_t Count) {
  {
    std::ofstream Out(Path, std::ios::binary);
    Out << Header();
    std::string Data(255, 'x');
    for (std::int64_t i = 0; i < Count; i++) Out << Change(static_cast<std::int32_t>(i * 255), Data);
  }
  return static_cast<std::int64_t>(fs::file_size(Path));
}

namespace {

// The bytes the process has read in all, as Linux counts them in /proc.
std::int64_t BytesRead(int Pid) {
  std::ifstream Io("/proc/" + std::to_string(Pid) + "/io");
  std::string Key;
  std::int64_t Value = 0;
  while (Io >> Key >> Value)
    if (Key == "rchar:") return Value;
  return 0;
}

// The state letter of the process in /proc: T once stopped, Z once ended;
// '?' if it could not be read this time.
char StateOf(int Pid) {
  std::string Stat;
  std::getline(std::ifstream("/proc/" + std::to_string(Pid) + "/stat"), Stat);
  std::size_t End = Stat.rfind(')');
  return End != std::string::npos && End + 2 < Stat.size() ? Stat[End + 2] : '?';
}

// The program file the process runs, as /proc names it; empty once it has
// ended.
std::string ProgramOf(int Pid) {
  std::error_code Error;
  return fs::read_symlink("/proc/" + std::to_string(Pid) + "/exe", Error).string();
}

}  // namespace

// Stops the program (SIGSTOP) once it has read Bytes in all; false if it
// ended first. Only where the fault-injection library cannot reach it.
static bool StopWhenRead(int Pid, std::int64_t Bytes) {
  // Sanitizer builds and emulated processors read slowly, and the program
  // runs only between two looks.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto TooLate = [&](const std::string& What) {
    if (std::chrono::steady_clock::now() <= Deadline) return false;
    ADD_FAILURE() << What;
    return true;
  };
  // Until its exec the child is a copy of the test, which reads nothing,
  // and it is left alone until then: stopped there again and again, the
  // child of a ThreadSanitizer test took seconds to start, and at times its
  // program then ran to its end unseen.
  const std::string Test = ProgramOf(getpid());
  while (ProgramOf(Pid) == Test) {
    if (TooLate("the program never started")) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  for (;;) {
    kill(Pid, SIGSTOP);
    char State;
    while ((State = StateOf(Pid)) != 'T' && State != 'Z' && State != 'X') {
      if (TooLate(std::string("the program was never seen stopped; last state ") + State)) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (State != 'T') return false;
    if (BytesRead(Pid) >= Bytes) return true;
    kill(Pid, SIGCONT);
    if (TooLate("the program never read " + std::to_string(Bytes) + " bytes")) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Linux names the kernel function a sleeping process waits in: the open of
// a FIFO waits in wait_for_partner. A kernel that hides the names gives 0
// for a sleeping process too: one seen asleep without a name, poll after
// poll, is taken for that.
bool WaitUntilWaitingForAFifo(int Pid) {
  std::string Proc = "/proc/" + std::to_string(Pid);
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int Nameless = 0;;) {
    std::string Where, Field, State;
    std::ifstream(Proc + "/wchan") >> Where;
    std::ifstream(Proc + "/stat") >> Field >> Field >> State;
    if (Where == "wait_for_partner") return true;
    Nameless = State == "S" && Where == "0" ? Nameless + 1 : 0;
    if (Nameless == 100) return false;
    if (std::chrono::steady_clock::now() > Deadline) {
      ADD_FAILURE() << "the program never waited in the open of a FIFO; last seen in " << Where;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

bool OnAnotherProcessor() {
  std::vector<std::string> Words = Launcher();
  if (Words.empty()) return false;
  std::string Name = fs::path(Words[0]).filename().string();
  return Name.rfind("wine", 0) != 0;  // Wine runs Windows programs of this processor
}

// ---- faults on purpose --------------------------------------------------------

#ifdef FAULTINJECT_LIBRARY
static const std::string Library = FAULTINJECT_LIBRARY;
#else
static const std::string Library;
#endif

namespace {

// Sets environment variables for the life of the object and puts back what
// was there before: the programs started meanwhile inherit them.
class Environment {
 public:
  explicit Environment(const std::vector<std::pair<std::string, std::string>>& Variables) {
    for (const auto& [Name, Value] : Variables) {
      const char* Old = getenv(Name.c_str());
      Saved.emplace_back(Name, Old == nullptr ? std::nullopt : std::optional<std::string>(Old));
      setenv(Name.c_str(), Value.c_str(), 1);
    }
  }
  ~Environment() {
    for (auto Each = Saved.rbegin(); Each != Saved.rend(); ++Each) {
      if (Each->second)
        setenv(Each->first.c_str(), Each->second->c_str(), 1);
      else
        unsetenv(Each->first.c_str());
    }
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> Saved;
};

}  // namespace

// ASAN_OPTIONS as the test has it, with the check that the sanitizers'
// runtime is loaded first turned off: preloading is what these runs are about.
static std::string AsanOptionsForPreload() {
  const char* Asan = getenv("ASAN_OPTIONS");
  return std::string(Asan == nullptr ? "" : std::string(Asan) + ":") + "verify_asan_link_order=0";
}

// Variables, and the two that preload the library (a copy of it that the
// test names in Variables stays, for a run as nobody).
static std::vector<std::pair<std::string, std::string>> WithPreload(
    std::vector<std::pair<std::string, std::string>> Variables) {
  bool Named = false;
  for (const auto& Variable : Variables) Named = Named || Variable.first == "LD_PRELOAD";
  Variables.emplace_back("ASAN_OPTIONS", AsanOptionsForPreload());
  if (!Named) Variables.emplace_back("LD_PRELOAD", Library);
  return Variables;
}

RunResult RunPreloaded(const std::string& Program, const std::vector<std::string>& Args, const fs::path& Dir,
                       std::vector<std::pair<std::string, std::string>> Variables) {
  return RunPreloadedWith(Program, Args, Dir, std::move(Variables), {});
}

void FaultTest::SetUp() {
  SKIP_ON_WINDOWS("the fault-injection library is preloaded into Linux programs only");
  SKIP_ON_ANOTHER_PROCESSOR("the fault-injection library is built for this machine's processor");
  if (Library.empty())
    GTEST_SKIP() << "the fault-injection library needs LD_PRELOAD and /proc/self/fd, which only Linux has";
}

RunResult FaultTest::RunFaulty(const std::string& Program, const std::vector<std::string>& Args, const Fault& F) {
  fs::remove(Log / "log");
  RunResult Result = RunPreloaded(Program, Args, Dir.Path(),
                                  {{"FAULTINJECT_CALL", F.Call},
                                   {"FAULTINJECT_PATH", (fs::canonical(Dir.Path()) / F.File).string()},
                                   {"FAULTINJECT_SKIP", std::to_string(F.Skip)},
                                   {"FAULTINJECT_ERRNO", std::to_string(F.Error)},
                                   {"FAULTINJECT_WRITTEN", F.OnlyWritten ? "1" : "0"},
                                   {"FAULTINJECT_COUNT", std::to_string(F.Count)},
                                   {"FAULTINJECT_LOG", (Log / "log").string()}});
  EXPECT_TRUE(fs::exists(Log / "log")) << "the " << F.Call << " fault was never made";
  return Result;
}

// ---- the way without unnamed temporary files ------------------------------------

extern char** environ;

bool WithoutUnnamedTemporaries() {
  const char* Value = getenv("FORGEPATCH_TEST_NO_UNNAMED_TEMPORARY");
  return Value != nullptr && std::string(Value) == "1";
}

// The variables that preload the library into a Forgepatch run, with its
// setting that refuses unnamed temporary files. A preload that the test
// sets itself stays, and takes that setting too.
static std::vector<std::pair<std::string, std::string>> NoUnnamedTemporaryVariables() {
  return {{"FAULTINJECT_NO_TMPFILE", "1"}, {"LD_PRELOAD", Library}, {"ASAN_OPTIONS", AsanOptionsForPreload()}};
}

std::vector<std::string> ProgramEnvironment(const std::string& Program) {
  std::vector<std::string> Variables;
  for (char** Each = environ; *Each != nullptr; Each++) Variables.emplace_back(*Each);
  if (!WithoutUnnamedTemporaries() || Program != Forgepatch || Library.empty() || OnWindows() ||
      OnAnotherProcessor())
    return Variables;
  for (const auto& [Name, Value] : NoUnnamedTemporaryVariables()) {
    std::string Prefix = Name + "=";
    bool Set = false;
    for (std::string& Variable : Variables) {
      if (Variable.rfind(Prefix, 0) != 0) continue;
      // A test's own ASAN_OPTIONS or LD_PRELOAD (the same library) stays.
      if (Name == "FAULTINJECT_NO_TMPFILE") Variable = Prefix + Value;
      Set = true;
    }
    if (!Set) Variables.push_back(Prefix + Value);
  }
  return Variables;
}

static bool LibraryReachesThePrograms() { return !Library.empty() && !OnWindows() && !OnAnotherProcessor(); }

bool CanRefuseUnnamedTemporaries() { return LibraryReachesThePrograms(); }

namespace {

// The pass without unnamed temporary files needs the library in the
// programs: under Wine or an emulator of another processor it cannot be.
class NoUnnamedTemporaryPass : public ::testing::Environment {
 public:
  void SetUp() override {
    if (WithoutUnnamedTemporaries() && !CanRefuseUnnamedTemporaries())
      GTEST_SKIP() << "the pass without unnamed temporary files needs the fault-injection library preloaded "
                      "into Linux programs of this processor";
  }
};

[[maybe_unused]] ::testing::Environment* const Pass = ::testing::AddGlobalTestEnvironment(new NoUnnamedTemporaryPass);

}  // namespace

// ---- what a folder's file system can hold -------------------------------------

namespace {

// Makes Name in Probe and removes it again; whether that worked.
bool TakesName(const fs::path& Probe, std::string_view Name) {
  fs::path Path = Probe / std::string(Name);
  int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (Fd < 0) return false;
  close(Fd);
  // Some file systems take a name and store another: it must read back.
  bool Found = false;
  std::error_code Error;
  for (const auto& Entry : fs::directory_iterator(Probe, Error))
    if (Entry.path().filename().string() == Name) Found = true;
  unlink(Path.c_str());
  return Found;
}

FolderCan Probe(const fs::path& Folder) {
  FolderCan Can;
  char Template[] = "zrk-probe-XXXXXX";
  std::string Dir = (Folder / Template).string();
  if (mkdtemp(Dir.data()) == nullptr) return Can;  // nothing to tell: the test finds out itself
  fs::path P = Dir;
  std::string File = (P / "file").string();
  int Fd = open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (Fd >= 0) {
    // 4 MiB with a hole before its last byte: a file system without holes
    // stores them all.
    constexpr off_t Length = 4 << 20;
    Can.SparseFiles = ftruncate(Fd, Length - 1) == 0 && pwrite(Fd, "x", 1, Length - 1) == 1 && fsync(Fd) == 0;
    struct stat Info;
    Can.SparseFiles = Can.SparseFiles && fstat(Fd, &Info) == 0 && Info.st_blocks * 512 < Length / 2;
    close(Fd);
  }
  Can.HardLinks = link(File.c_str(), (P / "hard").c_str()) == 0;
  Can.SymbolicLinks = symlink("file", (P / "soft").c_str()) == 0;
  Can.Fifos = mkfifo((P / "fifo").c_str(), 0644) == 0;
  struct stat Info;
  Can.Permissions = chmod(File.c_str(), 0640) == 0 && stat(File.c_str(), &Info) == 0 && (Info.st_mode & 07777) == 0640 &&
                    chmod(File.c_str(), 0604) == 0 && stat(File.c_str(), &Info) == 0 && (Info.st_mode & 07777) == 0604;
  Can.Owners = geteuid() == 0 && chown(File.c_str(), 65534, 65534) == 0 && stat(File.c_str(), &Info) == 0 &&
               Info.st_uid == 65534 && Info.st_gid == 65534;
  Can.QuotesInNames = TakesName(P, "it's \"q\"");
  Can.NewlinesInNames = TakesName(P, "line\nbreak");
  Can.NonUtf8Names = TakesName(P, "\xff\xfe\x80");
  std::error_code Ignored;
  fs::remove_all(P, Ignored);
  return Can;
}

}  // namespace

const FolderCan& CapabilitiesOf(const fs::path& Folder) {
  static std::mutex Guard;
  static std::map<dev_t, FolderCan> Known;
  std::lock_guard<std::mutex> Hold(Guard);
  struct stat Info;
  if (stat(Folder.c_str(), &Info) != 0) {
    static const FolderCan Unknown;
    return Unknown;
  }
  auto Found = Known.find(Info.st_dev);
  if (Found == Known.end()) Found = Known.emplace(Info.st_dev, Probe(Folder)).first;
  return Found->second;
}

bool FolderTakesName(const fs::path& Folder, std::string_view Name) {
  const FolderCan& Can = CapabilitiesOf(Folder);
  if (!Can.NewlinesInNames && Name.find('\n') != std::string_view::npos) return false;
  if (!Can.QuotesInNames && Name.find('"') != std::string_view::npos) return false;
  if (!Can.NonUtf8Names && !IsUtf8(Name)) return false;
  return true;
}

// ---- more faults on purpose -----------------------------------------------------

RunResult RunPreloadedWith(const std::string& Program, const std::vector<std::string>& Args, const fs::path& Dir,
                           std::vector<std::pair<std::string, std::string>> Variables, const Launch& How) {
  Environment Set(WithPreload(std::move(Variables)));
  return RunSilent(Program, Args, Dir, How);
}

const std::string& FaultInjectionLibrary() { return Library; }

Started StartPreloaded(const std::string& Program, const std::vector<std::string>& Args, const fs::path& Dir,
                       std::vector<std::pair<std::string, std::string>> Variables, const Launch& How) {
  Environment Set(WithPreload(std::move(Variables)));
  return StartProgram(Program, Args, Dir, How);
}

bool IsTemporaryOf(const std::string& Name, const std::string& Output) {
  for (const std::string& Start : {"." + Output + ".forgepatch-", std::string(".forgepatch-")}) {
    if (Name.size() != Start.size() + 8 || Name.compare(0, Start.size(), Start) != 0) continue;
    if (Name.find_first_not_of("0123456789abcdef", Start.size()) == std::string::npos) return true;
  }
  return false;
}

// ---- a run stopped at a chosen point ----------------------------------------------

Started StartStopping(const std::string& Program, const std::vector<std::string>& Args, const fs::path& Dir,
                      const StopPoint& At, std::vector<std::pair<std::string, std::string>> Variables,
                      const Launch& How) {
  if (!LibraryReachesThePrograms()) {
    Started Run = StartProgram(Program, Args, Dir, How);
    Run.PolledAt = At.OrOnceRead;
    return Run;
  }
  // The library matches the path that /proc/self/fd gives: the folder's
  // own, with its links resolved.
  fs::path Named = fs::absolute(Dir / At.File);
  Variables.emplace_back("FAULTINJECT_PATH", (fs::canonical(Named.parent_path()) / Named.filename()).string());
  if (At.Call.empty()) {
    Variables.emplace_back("FAULTINJECT_STOP_AT", std::to_string(At.Byte));
    Variables.emplace_back("FAULTINJECT_STOP_PASS", std::to_string(At.Pass));
  } else {
    Variables.emplace_back("FAULTINJECT_STOP_CALL", At.Call);
  }
  return StartPreloaded(Program, Args, Dir, std::move(Variables), How);
}

bool WaitUntilStopped(Started& Run) {
  if (!LibraryReachesThePrograms()) {
    if (Run.PolledAt >= 0) return StopWhenRead(Run.Pid, Run.PolledAt);
    ADD_FAILURE() << "nothing can stop this program at a chosen point here";
    return false;
  }
  int Status = 0;
  pid_t Seen;
  while ((Seen = waitpid(Run.Pid, &Status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  if (Seen == Run.Pid && WIFSTOPPED(Status)) return true;
  Run.Ended = Status;
  return false;
}

void LetGo(const Started& Run) { kill(Run.Pid, SIGCONT); }

void ExpectRoundTrip(const std::vector<std::string>& MakerOptions, const std::string& Original,
                     const std::string& Modified, const std::string& Expected) {
  TempDir Dir;
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);
  WriteFile(Dir / "copy", Original);
  std::vector<std::string> Args = MakerOptions;
  Args.insert(Args.end(), {"-q", "o", "n", "p"});
  RunResult Made = RunSilent(Forgepatch, Args, Dir.Path());
  EXPECT_EQ(Made.Output, "");
  ASSERT_EQ(Made.Status, 0);
  EXPECT_EQ(FirstDifference(ReadFile(Dir / "p"), Expected), "");

  RunResult Applied = RunSilent(Fitpatch, {"-q", "copy", "p"}, Dir.Path());
  EXPECT_EQ(Applied.Output, "");
  EXPECT_EQ(Applied.Status, 0);
  // A wrong patch can name far offsets: look at the length before the bytes.
  ASSERT_EQ(fs::file_size(Dir / "copy"), Modified.size());
  EXPECT_EQ(FirstDifference(ReadFile(Dir / "copy"), Modified), "");
}
