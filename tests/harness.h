// Runs the built programs the way a user does, in a folder of the test's
// own, and gives back what they printed and how they ended.
//
// The programs are the ones of this build, or others named by the
// environment, such as the Windows programs run under Wine:
//   FORGEPATCH_TEST_FORGEPATCH, FORGEPATCH_TEST_FITPATCH   the programs
//   FORGEPATCH_TEST_LAUNCHER   words put before each program's path ("wine")
// Programs whose names end in ".exe" are taken for Windows programs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

struct RunResult {
  std::string Output;     // standard output, byte for byte, with line breaks as on Linux
  std::string RawOutput;  // the same as written: CR LF line breaks on Windows
  std::string Errors;  // standard error, which must stay empty
  int Status;          // the exit status, or 128 + the signal that ended it
};

// Starts Program with Args in Dir, its standard input empty, and waits.
RunResult RunProgram(const std::string& Program, const std::vector<std::string>& Args,
                     const fs::path& Dir);

// RunProgram, and a test failure if anything reaches standard error, which
// the programs never use.
RunResult RunSilent(const std::string& Program, const std::vector<std::string>& Args,
                    const fs::path& Dir);

// The same in two steps, for a test that acts while the program runs.
struct Started {
  int Pid;
  int Output;  // read end of its standard output
  int Errors;  // the file that takes its standard error
};
Started StartProgram(const std::string& Program, const std::vector<std::string>& Args,
                     const fs::path& Dir);
RunResult WaitFor(const Started& Program);

// A fresh temporary folder, removed with everything in it at the end of
// the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return Path_; }
  fs::path operator/(const std::string& Name) const { return Path_ / Name; }

 private:
  fs::path Path_;
};

std::string ReadFile(const fs::path& Path);
void WriteFile(const fs::path& Path, std::string_view Bytes);

// Byte-string helpers for fixtures.
std::string Repeat(char Byte, std::size_t Count);
std::string Hex(std::string_view Bytes);  // "5a 52 4b ...", for readable failures

extern const std::string Forgepatch;  // paths of the programs under test
extern const std::string Fitpatch;

// Whether the programs under test are Windows programs. Their standard
// output is then a text stream: the harness checks that every line break is
// CR LF and gives Output with LF alone, so that the same expectations hold.
bool OnWindows();

// For a test that cannot hold on Windows; says why in the test's message.
// Under an if of its own, it goes between braces.
#define SKIP_ON_WINDOWS(Reason) \
  if (OnWindows()) GTEST_SKIP() << "not on Windows: " << (Reason)

// Whether the programs under test run through FORGEPATCH_TEST_LAUNCHER (Wine,
// or qemu for another processor). A test that starts the programs itself, or
// preloads a library into them, cannot reach them then; it says why.
bool Launched();
#define SKIP_UNDER_LAUNCHER(Reason) \
  if (Launched()) GTEST_SKIP() << "not through FORGEPATCH_TEST_LAUNCHER: " << (Reason)

// What cannot reach a Windows program, for those skips: a name with a
// character that Windows forbids in names (a control character or one of
// <>:"|?*), and a word that is not UTF-8 (the command line is UTF-16 there).
bool WindowsForbidsName(std::string_view Name);
bool IsUtf8(std::string_view Bytes);

// The system's null device, as the programs name it.
std::string NullDevice();
