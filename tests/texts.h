// SPDX-License-Identifier: MIT
// What the programs print, byte for byte, spelled here on their own.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// Both programs print it after their version line: two lines and an empty
// line, the address that the build was given (FORGEPATCH_HOMEPAGE).
inline const std::string Credits =
    "Written by the Forgepatch and Fitpatch developers\n"
    FORGEPATCH_HOMEPAGE "\n"
    "\n";

inline const std::string MakerVersion = "\nForgepatch Version 1.0 / Build 990704\n";
inline const std::string MakerUsage =
    MakerVersion + Credits +
    "Forgepatch <options> <Original File> <Modified File> <Output ZRK File>\n"
    " -d \"<Image Title>\" : Description\n"
    " -q                 : Quiet Mode\n";
inline const std::string MakerRun = MakerVersion + Credits +
                                    "Writing ZRK Header...Done\n"
                                    "Comparing files: Finding Changes...Done\n";
inline const std::string MakerNoChanges = MakerRun + "No Changes Found\n";

inline const std::string ApplierBanner = "\nFitpatch Version 1.0 / Build 990704\n" + Credits;
inline const std::string ApplierUsage = ApplierBanner +
                                        "Fitpatch <options> <Original File> <ZRK File>\n"
                                        " -q                 : Quiet Mode\n";
inline const std::string Patching = "Done\nPatching file...";
// Fitpatch, when the patch p read otherwise in the application than in its
// check.
inline const std::string ChangedMessage =
    "Cannot apply p: it changed while it was applied; apply it again to a fresh copy of the original\n";

inline std::string UnknownOption(char Letter) {
  return std::string("Unknown Option: ") + Letter + "\n";
}
inline const std::string TooMuch = "Too much Options!\n";

// A row of a command-line table: the words, what the program prints, its
// status.
struct CommandLineCase {
  const char* Name;
  std::vector<std::string> Args;
  std::string Output;
  int Status;
};
inline void PrintTo(const CommandLineCase& Case, std::ostream* Out) { *Out << Case.Name; }
