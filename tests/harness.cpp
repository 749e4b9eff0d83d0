#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

const std::string Forgepatch = FORGEPATCH_PROGRAM;
const std::string Fitpatch = FITPATCH_PROGRAM;

static std::string ReadAll(int Fd) {
  std::string Bytes;
  char Chunk[65536];
  ssize_t Got;
  while ((Got = read(Fd, Chunk, sizeof Chunk)) > 0) Bytes.append(Chunk, static_cast<std::size_t>(Got));
  return Bytes;
}

Started StartProgram(const std::string& Program, const std::vector<std::string>& Args,
                     const fs::path& Dir) {
  std::vector<char*> Argv;
  Argv.push_back(const_cast<char*>(Program.c_str()));
  for (const std::string& Arg : Args) Argv.push_back(const_cast<char*>(Arg.c_str()));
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
  posix_spawn_file_actions_addchdir_np(&Actions, Dir.c_str());
  pid_t Child;
  int Failed = posix_spawn(&Child, Program.c_str(), &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  close(Out[1]);
  if (Failed != 0) throw std::runtime_error("cannot start " + Program);
  return {Child, Out[0], Err};
}

RunResult WaitFor(const Started& Program) {
  RunResult Result;
  Result.Output = ReadAll(Program.Output);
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
