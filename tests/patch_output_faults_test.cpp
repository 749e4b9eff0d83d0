// SPDX-License-Identifier: MIT
// Forgepatch's output under the faults that strike it late: a disk that is
// full while buffered records go out, a header that cannot be written when
// nothing else is, a sync that fails, a close of a FIFO that fails, a mode
// that cannot be given to the temporary file, a lock service that is not
// there (for Fitpatch's lock on the file to patch too). A failed run says
// why and leaves no patch; a fault the run can go on without leaves the
// right one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "harness.h"
#include "model.h"
#include "scanner.h"

namespace {

constexpr std::size_t Chunk = ChunkLength;

// Changes one byte in every Step bytes of Bytes[From, To).
void Scatter(std::string& Bytes, std::size_t From, std::size_t To, std::size_t Step) {
  for (std::size_t i = From; i < To; i += Step) Bytes[i] = static_cast<char>(Bytes[i] ^ 0x5a);
}

class PatchOutputFaults : public FaultTest {
 protected:
  // The runs' environment beyond RunFaulty's: a fault and the settings the
  // test adds to it.
  RunResult RunWith(const std::string& Program, const std::vector<std::string>& Args, const Fault& F,
                    std::vector<std::pair<std::string, std::string>> More) {
    fs::remove(Log / "log");
    More.insert(More.end(), {{"FAULTINJECT_CALL", F.Call},
                             {"FAULTINJECT_PATH", (fs::canonical(Dir.Path()) / F.File).string()},
                             {"FAULTINJECT_SKIP", std::to_string(F.Skip)},
                             {"FAULTINJECT_COUNT", std::to_string(F.Count)},
                             {"FAULTINJECT_ERRNO", std::to_string(F.Error)},
                             {"FAULTINJECT_WRITTEN", F.OnlyWritten ? "1" : "0"},
                             {"FAULTINJECT_LOG", (Log / "log").string()}});
    RunResult Result = RunPreloaded(Program, Args, Dir.Path(), More);
    EXPECT_TRUE(fs::exists(Log / "log")) << "the " << F.Call << " fault was never made";
    return Result;
  }
  // Runs Program with every lock on File refused as a system without a lock
  // service refuses it (ENOLCK), with the settings More, and checks that the
  // run did not wait and that a lock was refused at all.
  RunResult RunWithoutLocks(const std::string& Program, const std::vector<std::string>& Args, const std::string& File,
                            std::vector<std::pair<std::string, std::string>> More = {}) {
    fs::remove(Log / "log");
    More.insert(More.end(), {{"FAULTINJECT_CALL", "flock"},
                             {"FAULTINJECT_PATH", (fs::canonical(Dir.Path()) / File).string()},
                             {"FAULTINJECT_ERRNO", std::to_string(ENOLCK)},
                             {"FAULTINJECT_LOG", (Log / "log").string()}});
    bool Hung = false;
    RunResult Result = WaitAtMost(StartPreloaded(Program, Args, Dir.Path(), More), 30, Hung);
    EXPECT_FALSE(Hung) << "the run waited for a lock it cannot have";
    EXPECT_TRUE(fs::exists(Log / "log")) << "no lock was refused";
    return Result;
  }
};

// ---- a full disk, late ------------------------------------------------------------

struct FlushCase {
  const char* Name;
  std::string (*Modified)(const std::string& Original);
};
void PrintTo(const FlushCase& Case, std::ostream* Out) { *Out << Case.Name; }

std::string FlushOriginal() { return std::string(4 * Chunk, 'o'); }

class FullWhileFlushing : public PatchOutputFaults, public ::testing::WithParamInterface<FlushCase> {};

// The disk is full for the first write after the header, and only for it:
// the records that waited in the maker's buffer are lost, so the run fails,
// although the writes after it would go through.
TEST_P(FullWhileFlushing, FailsAndKeepsTheOldOutput) {
  std::string Original = FlushOriginal();
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", GetParam().Modified(Original));
  for (bool Existing : {false, true}) {
    SCOPED_TRACE(Existing ? "over an existing output" : "a new output");
    if (Existing) WriteFile(Dir / "p", "the old patch");
    std::set<std::string> Before = Listing(Dir.Path());
    RunResult Result = RunFaulty(Forgepatch, {"-q", "o", "n", "p"}, {"write", "*", 1, ENOSPC, false, 1});
    EXPECT_EQ(Result.Output, "Cannot write p: No space left on device\n");
    EXPECT_EQ(Result.Status, 1);
    EXPECT_EQ(Listing(Dir.Path()), Before);
    std::string Now = ContentsOf(Dir / "p");
    EXPECT_TRUE(Now == (Existing ? "the old patch" : "(no file)"))
        << "a patch of " << Now.size() << " bytes is left, from " << Hex(Now.substr(0, 64));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FullWhileFlushing,
    ::testing::Values(
        // Every record waits in the buffer until the end of the scan.
        FlushCase{"ScatteredChangesOnly",
                  [](const std::string& Original) {
                    std::string Bytes = Original;
                    Scatter(Bytes, 0, Bytes.size(), 4099);
                    return Bytes;
                  }},
        // The last chunk's records are too many to wait: the buffer goes
        // out before them, and they go out as they are.
        FlushCase{"ScatteredChangesThenALastChunkChangedEverywhere",
                  [](const std::string& Original) {
                    std::string Bytes = Original;
                    Scatter(Bytes, 0, 3 * Chunk, 4099);
                    Scatter(Bytes, 3 * Chunk, Bytes.size(), 1);
                    return Bytes;
                  }}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Identical inputs in quiet mode: the header is the whole patch, and a
// header that cannot be written is a failed run with nothing left.
TEST_F(PatchOutputFaults, AHeaderThatCannotBeWrittenWithNothingAfterItIsAFailure) {
  WriteFile(Dir / "o", "the same bytes on both sides");
  if (fs::is_character_file("/dev/full")) {
    RunResult Device = RunSilent(Forgepatch, {"-q", "o", "o", "/dev/full"}, Dir.Path());
    EXPECT_EQ(Device.Output, "Cannot write /dev/full: No space left on device\n");
    EXPECT_EQ(Device.Status, 1);
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
  }
  for (bool Existing : {false, true}) {
    SCOPED_TRACE(Existing ? "over an existing output" : "a new output");
    if (Existing) WriteFile(Dir / "p", "the old patch");
    std::set<std::string> Before = Listing(Dir.Path());
    RunResult Full = RunFaulty(Forgepatch, {"-q", "o", "o", "p"}, {"write", "*", 0, ENOSPC});
    EXPECT_EQ(Full.Output, "Cannot write p: No space left on device\n");
    EXPECT_EQ(Full.Status, 1);
    EXPECT_EQ(Listing(Dir.Path()), Before) << "no empty patch is left";
    EXPECT_EQ(ContentsOf(Dir / "p"), Existing ? "the old patch" : "(no file)");
  }
}

// ---- the sync before the patch takes its name ------------------------------------

TEST_F(PatchOutputFaults, AFailedSyncFailsTheRunAndASyncTheFileSystemCannotDoDoesNot) {
  const std::string Original = "An original of some length, with a few bytes to change.";
  const std::string Modified = "An original OF SOME length, with a few bytes to change!";
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);
  WriteFile(Dir / "p", "the old patch");

  RunResult Lost = RunFaulty(Forgepatch, {"-q", "o", "n", "p"}, {"fsync", "*", 0, EIO});
  EXPECT_EQ(Lost.Output, "Cannot write p: Input/output error\n");
  EXPECT_EQ(Lost.Status, 1);
  EXPECT_EQ(ReadFile(Dir / "p"), "the old patch");
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o", "p"}));

  RunResult Unsupported = RunFaulty(Forgepatch, {"-q", "o", "n", "p"}, {"fsync", "*", 0, EINVAL});
  EXPECT_EQ(Unsupported.Output, "");
  EXPECT_EQ(Unsupported.Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(ModelPatch(Original, Modified)));
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o", "p"}));
}

// ---- outputs written through, and the temporary file's mode ---------------------------

// A FIFO is written through; its close fails (the reader went away with
// bytes unread): the run fails, and the FIFO stays, as every file that is
// not a regular one does.
TEST_F(PatchOutputFaults, AFifoWhoseCloseFailsStays) {
  SKIP_UNLESS(Dir.Path(), Fifos, "FIFOs");
  WriteFile(Dir / "o", "some bytes of the original");
  WriteFile(Dir / "n", "some BYTES of the original");
  ASSERT_EQ(mkfifo((Dir / "p").c_str(), 0644), 0);
  std::string Read;
  std::thread Reader([&] {
    int Fd = open((Dir / "p").c_str(), O_RDONLY);
    if (Fd < 0) return;
    char Bytes[4096];
    for (ssize_t Got; (Got = read(Fd, Bytes, sizeof Bytes)) > 0;) Read.append(Bytes, static_cast<std::size_t>(Got));
    close(Fd);
  });
  RunResult Result = RunFaulty(Forgepatch, {"-q", "o", "n", "p"}, {"close", "p", 0, EIO, true});
  Reader.join();
  EXPECT_EQ(Result.Output, "Cannot write p: Input/output error\n");
  EXPECT_EQ(Result.Status, 1);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(Dir / "p"))) << "the FIFO is removed";
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o", "p"}));
}

// Under a temporary name, the replacement of an existing output must take
// the old file's mode; where it cannot, the old file is written through
// instead, and the temporary file goes.
TEST_F(PatchOutputFaults, ATemporaryFileThatCannotTakeTheModeIsDiscarded) {
  SKIP_UNLESS(Dir.Path(), Permissions, "permission bits");
  const std::string Original = "the original, with bytes to change";
  const std::string Modified = "the ORIGINAL, with bytes to change";
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);
  WriteFile(Dir / "p", "the old patch");
  ASSERT_EQ(chmod((Dir / "p").c_str(), 0640), 0);
  RunResult Result = RunWith(Forgepatch, {"-q", "o", "n", "p"}, {"fchmod", "*", 0, EPERM},
                             {{"FAULTINJECT_NO_TMPFILE", "1"}});
  EXPECT_EQ(Result.Output, "");
  EXPECT_EQ(Result.Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(ModelPatch(Original, Modified)));
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o", "p"})) << "the temporary file stays";
  struct stat Info;
  ASSERT_EQ(stat((Dir / "p").c_str(), &Info), 0);
  EXPECT_EQ(Info.st_mode & 07777, 0640u);
}

// ---- waits that must not be ------------------------------------------------------------

// A network mount without its lock service refuses every lock (ENOLCK):
// the run goes on without one, on either way of writing the patch.
TEST_F(PatchOutputFaults, NoLockServiceIsNoWait) {
  const std::string Original = "the original, with bytes to change";
  const std::string Modified = "the original, WITH bytes to change";
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);
  for (const char* Unnamed : {"0", "1"}) {
    SCOPED_TRACE(std::string("unnamed temporary files refused: ") + Unnamed);
    fs::remove(Dir / "p");
    RunResult Result = RunWithoutLocks(Forgepatch, {"-q", "o", "n", "p"}, "*", {{"FAULTINJECT_NO_TMPFILE", Unnamed}});
    EXPECT_EQ(Result.Output, "");
    EXPECT_EQ(Result.Status, 0);
    EXPECT_EQ(Hex(ContentsOf(Dir / "p")), Hex(ModelPatch(Original, Modified)));
    EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o", "p"}));
  }
}

// Fitpatch locks the file to patch; where the system has no lock service
// (a network mount without one) it goes on without the lock, at once.
TEST_F(PatchOutputFaults, NoLockServiceForTheFileToPatchIsNoWait) {
  const std::string Original = "the original, with bytes to change";
  const std::string Modified = "the original, WITH bytes to change";
  WriteFile(Dir / "t", Original);
  WriteFile(Dir / "p.zrk", ModelPatch(Original, Modified));
  RunResult Result = RunWithoutLocks(Fitpatch, {"-q", "t", "p.zrk"}, "t");
  EXPECT_EQ(Result.Output, "");
  EXPECT_EQ(Result.Status, 0);
  EXPECT_EQ(ContentsOf(Dir / "t"), Modified);
}

// Holds a lock of every byte of a file, as another program may (the test is
// a process apart from the runs it starts), until it goes out of scope.
class ByteRangeLock {
 public:
  explicit ByteRangeLock(const fs::path& File) : Fd(open(File.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock Whole {};
    Whole.l_type = F_WRLCK;
    Whole.l_whence = SEEK_SET;
    Held = Fd >= 0 && fcntl(Fd, F_SETLK, &Whole) == 0;
  }
  ~ByteRangeLock() {
    if (Fd >= 0) close(Fd);
  }
  ByteRangeLock(const ByteRangeLock&) = delete;
  ByteRangeLock& operator=(const ByteRangeLock&) = delete;
  bool Held = false;

 private:
  int Fd;
};

// Fitpatch's lock on the file to patch is flock, which another program's
// lock of the byte range does not stop on Linux: the run goes on at once.
TEST(TargetLocks, AnotherProgramsLockOfTheBytesIsNoWait) {
  SKIP_ON_WINDOWS("a lock of the byte range is the very lock Fitpatch takes and waits for there");
  TempDir Dir;
  const std::string Original = "the original, with bytes to change";
  const std::string Modified = "the original, WITH bytes to change";
  WriteFile(Dir / "t", Original);
  WriteFile(Dir / "p.zrk", ModelPatch(Original, Modified));
  ByteRangeLock Other(Dir / "t");
  ASSERT_TRUE(Other.Held);
  bool Hung = false;
  RunResult Result = WaitAtMost(StartProgram(Fitpatch, {"-q", "t", "p.zrk"}, Dir.Path()), 30, Hung);
  EXPECT_FALSE(Hung) << "the run waited for another program's lock";
  EXPECT_EQ(Result.Output, "");
  EXPECT_EQ(Result.Status, 0);
  EXPECT_EQ(ContentsOf(Dir / "t"), Modified);
}

// A flock that fails for another reason than a missing lock service (a
// read error of a network mount, a descriptor it will not take): the run
// takes the lock of the byte range instead, which keeps a second run out as
// flock does, but without waiting for it, since any program may hold one
// for good. Alone it applies the whole patch; beside a holder of that lock,
// such as a first run in the same case, it stops at once and changes
// nothing.
TEST_F(PatchOutputFaults, AFlockThatFailsOtherwiseStillKeepsASecondRunOut) {
  const std::string Original = "the original, with bytes to change";
  const std::string Modified = "the original, WITH bytes to change";
  WriteFile(Dir / "p.zrk", ModelPatch(Original, Modified));
  for (int Error : {EIO, EBADF}) {
    for (bool Holder : {false, true}) {
      SCOPED_TRACE(std::string(strerror(Error)) + (Holder ? ", beside a holder" : ", alone"));
      WriteFile(Dir / "t", Original);
      std::optional<ByteRangeLock> Other;
      if (Holder) {
        Other.emplace(Dir / "t");
        ASSERT_TRUE(Other->Held);
      }
      fs::remove(Log / "log");
      bool Hung = false;
      RunResult Result = WaitAtMost(StartPreloaded(Fitpatch, {"-q", "t", "p.zrk"}, Dir.Path(),
                                                   {{"FAULTINJECT_CALL", "flock"},
                                                    {"FAULTINJECT_PATH", (fs::canonical(Dir.Path()) / "t").string()},
                                                    {"FAULTINJECT_ERRNO", std::to_string(Error)},
                                                    {"FAULTINJECT_LOG", (Log / "log").string()}}),
                                    30, Hung);
      Other.reset();
      EXPECT_FALSE(Hung) << "the run waited for the lock";
      EXPECT_NE(ContentsOf(Log / "log").find("flock"), std::string::npos) << "no flock was refused";
      EXPECT_EQ(Result.Output, Holder ? "Cannot patch t: another program holds a lock on it\n" : "");
      EXPECT_EQ(Result.Status, Holder ? 1 : 0);
      EXPECT_EQ(ContentsOf(Dir / "t"), Holder ? Original : Modified);
    }
  }
}

}  // namespace
