// SPDX-License-Identifier: MIT
// The files Fitpatch refuses, leaving the file to patch as it was: files
// that cannot be opened (silently, with status 1), a directory as the
// patch, the patch as its own target, and a patch that cannot be read twice
// (a pipe, a FIFO, a device).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "model.h"
#include "texts.h"

namespace {

const std::string Target = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

class ApplierRefusals : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(Dir / "t", Target); }
  RunResult Run(const std::vector<std::string>& Args, const Launch& How = {}) {
    return RunSilent(Fitpatch, Args, Dir.Path(), How);
  }
  std::string TargetNow() { return ReadFile(Dir / "t"); }
  TempDir Dir;
};

TEST_F(ApplierRefusals, FilesThatCannotBeOpenedEndSilently) {
  fs::create_directory(Dir / "dir");
  WriteFile(Dir / "p", Header() + Change(0, "A"));
  for (const auto& Args : {std::vector<std::string>{"missing", "p"}, {"t", "missing"}, {"-q", "dir", "p"}}) {
    RunResult Result = Run(Args);
    EXPECT_EQ(Result.Output, "") << Args[0];
    EXPECT_EQ(Result.Status, 1) << Args[0];
  }
  EXPECT_EQ(TargetNow(), Target);
}

TEST_F(ApplierRefusals, ADirectoryAsPatchIsNoPatch) {
  fs::create_directory(Dir / "dir");
  RunResult Result = Run({"t", "dir"});
  EXPECT_EQ(Result.Output, ApplierBanner + "This is *NO* ZRK-Patchfile...\n");
  EXPECT_EQ(Result.Status, 1);
  EXPECT_EQ(TargetNow(), Target);
}

TEST_F(ApplierRefusals, RefusesToPatchThePatchItself) {
  std::string Patch = Header() + Change(0, "A");
  WriteFile(Dir / "p", Patch);
  bool Links = CapabilitiesOf(Dir.Path()).HardLinks;
  if (Links) fs::create_hard_link(Dir / "p", Dir / "p-link");
  for (const auto& Args : {std::vector<std::string>{"-q", "p", "p"}, {"-q", "p-link", "./p"}}) {
    if (Args[1] == "p-link" && !Links) continue;
    RunResult Result = Run(Args);
    EXPECT_EQ(Result.Output, "Cannot patch " + Args[1] + " with itself: it is the same file as " + Args[2] + "\n");
    EXPECT_EQ(Result.Status, 1);
  }
  EXPECT_EQ(ReadFile(Dir / "p"), Patch);
  SKIP_UNLESS(Dir.Path(), HardLinks, "hard links, so the patch under a second name is not tried");
}

TEST_F(ApplierRefusals, APatchThatCannotBeReadTwiceIsRefusedBeforeAnyWrite) {
  SKIP_ON_WINDOWS("pipes, FIFOs and /dev are Linux's here");
  std::string Patch = Header() + Change(0, "A");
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
  RunResult Piped = Run({"-q", "t", "/dev/stdin"}, FromPipe);
  close(Pipe[0]);
  EXPECT_EQ(Piped.Output, RefusalFor("/dev/stdin"));
  EXPECT_EQ(Piped.Status, 1);

  // A character device.
  RunResult Device = Run({"-q", "t", "/dev/zero"});
  EXPECT_EQ(Device.Output, RefusalFor("/dev/zero"));
  EXPECT_EQ(Device.Status, 1);
  EXPECT_EQ(TargetNow(), Target);

  // A FIFO that nobody writes: refused at once, no wait for a writer.
  SKIP_UNLESS(Dir.Path(), Fifos, "FIFOs, so a patch that is one is not tried");
  ASSERT_EQ(mkfifo((Dir / "fifo").c_str(), 0644), 0);
  RunResult Fifo = Run({"-q", "t", "fifo"});
  EXPECT_EQ(Fifo.Output, RefusalFor("fifo"));
  EXPECT_EQ(Fifo.Status, 1);
  EXPECT_EQ(TargetNow(), Target);
}

}  // namespace
