#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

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

bool Launched() { return !Launcher().empty(); }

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

Started StartProgram(const std::string& Program, const std::vector<std::string>& Args,
                     const fs::path& Dir) {
  std::vector<std::string> Words = Launcher();
  bool Launched = !Words.empty();
  Words.push_back(Program);
  Words.insert(Words.end(), Args.begin(), Args.end());
  std::vector<char*> Argv;
  for (std::string& Word : Words) Argv.push_back(Word.data());
  Argv.push_back(nullptr);

  int Out[2];
  if (pipe(Out) != 0) throw std::runtime_error("pipe");
  // Standard error goes to a file, so a long sanitizer report cannot block
  // the child while the parent reads standard output.
  char ErrName[] = "/tmp/harness-stderr-XXXXXX";
  int Err = mkstemp(ErrName);
  if (Err < 0) throw std::runtime_error("mkstemp");
  unlink(ErrName);

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
  posix_spawn_file_actions_adddup2(&Actions, Err, 2);
  posix_spawn_file_actions_addclose(&Actions, Out[0]);
  posix_spawn_file_actions_addclose(&Actions, Out[1]);
  posix_spawn_file_actions_addclose(&Actions, Err);
  // A launcher is looked for on PATH; the programs are given with their path.
  auto Spawn = Launched ? posix_spawnp : posix_spawn;
  pid_t Child;
#ifdef __GLIBC__
  posix_spawn_file_actions_addchdir_np(&Actions, Dir.c_str());
  int Failed = Spawn(&Child, Argv[0], &Actions, nullptr, Argv.data(), environ);
#else
  // Elsewhere the child inherits the folder; the tests run one at a time
  // in each process, so changing it around the start is safe.
  fs::path Before = fs::current_path();
  fs::current_path(Dir);
  int Failed = Spawn(&Child, Argv[0], &Actions, nullptr, Argv.data(), environ);
  fs::current_path(Before);
#endif
  posix_spawn_file_actions_destroy(&Actions);
  close(Out[1]);
  if (Failed != 0) throw std::runtime_error("cannot start " + Program);
  return {Child, Out[0], Err};
}

RunResult WaitFor(const Started& Program) {
  RunResult Result;
  Result.RawOutput = ReadAll(Program.Output);
  Result.Output = OnWindows() ? LinuxLineBreaks(Result.RawOutput) : Result.RawOutput;
  close(Program.Output);
  int WaitStatus = 0;
  waitpid(Program.Pid, &WaitStatus, 0);
  Result.Status = WIFEXITED(WaitStatus) ? WEXITSTATUS(WaitStatus) : 128 + WTERMSIG(WaitStatus);
  lseek(Program.Errors, 0, SEEK_SET);
  Result.Errors = ReadAll(Program.Errors);
  close(Program.Errors);
  return Result;
}

RunResult RunProgram(const std::string& Program, const std::vector<std::string>& Args,
                     const fs::path& Dir) {
  return WaitFor(StartProgram(Program, Args, Dir));
}

RunResult RunSilent(const std::string& Program, const std::vector<std::string>& Args,
                    const fs::path& Dir) {
  RunResult Result = RunProgram(Program, Args, Dir);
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
  fs::remove_all(Path_, Ignored);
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
