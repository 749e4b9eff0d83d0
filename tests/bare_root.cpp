// SPDX-License-Identifier: MIT
#include "bare_root.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace {

// The shared libraries that ldd lists for Program, by absolute path.
std::vector<std::string> LibrariesOf(const std::string& Program) {
  std::vector<std::string> Paths;
  // The quotes keep a program path with blanks one word for the shell that popen starts.
  FILE* Listed = popen(("ldd '" + Program + "'").c_str(), "r");
  if (Listed == nullptr) return Paths;
  char Line[4096];
  while (fgets(Line, sizeof Line, Listed) != nullptr) {
    std::istringstream Words(Line);
    // In a line such as "libc.so.6 => /lib/libc.so.6 (0x7f00)" only the middle path begins with a
    // slash; a line without a path, like the vdso's, adds nothing.
    for (std::string Word; Words >> Word;)
      if (!Word.empty() && Word[0] == '/') Paths.push_back(Word);
  }
  pclose(Listed);
  return Paths;
}

}  // namespace

std::string MakeBareRoot(const fs::path& Root, const std::vector<std::string>& Extra, const std::string& Original,
                         const std::string& Modified) {
  // The reasons to skip are settled before anything is created, so a skipped test leaves Root as
  // it was.
  if (geteuid() != 0) return "making a chroot needs root";
  if (access("/usr/sbin/chroot", X_OK) != 0) return "no /usr/sbin/chroot here";
  std::vector<std::string> Libraries = LibrariesOf(Forgepatch);
  for (const std::string& Library : Libraries)
    if (Library.find("libasan") != std::string::npos || Library.find("libtsan") != std::string::npos)
      return "the sanitizers' runtime reads /proc itself";
  Libraries.insert(Libraries.end(), Extra.begin(), Extra.end());
  fs::create_directories(Root / "bin");
  fs::copy_file(Forgepatch, Root / "bin" / "Forgepatch");
  for (const std::string& Library : Libraries) {
    // Without relative_path the library's absolute path would replace Root in the join, and the
    // copy would aim at the system's own file.
    fs::path Inside = Root / fs::path(Library).relative_path();
    fs::create_directories(Inside.parent_path());
    // A library may be named by both ldd and Extra; a second plain copy would throw.
    fs::copy_file(Library, Inside, fs::copy_options::skip_existing);
  }
  fs::path Work = Root / "w";
  fs::create_directory(Work);
  fs::permissions(Work, fs::perms::all);
  WriteFile(Work / "o", Original);
  WriteFile(Work / "n", Modified);
  return "";
}
