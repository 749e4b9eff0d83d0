// SPDX-License-Identifier: MIT
// The tests' build of the programs as Explorer starts them: in place of
// platform/windows_alone.cpp, this tells them that they are alone on their
// console whatever their standard streams are, so that the wait at the end
// of a run reads the test's standard input and its texts reach the test
// byte for byte. (Under Wine a program has a console of its own only on a
// terminal, which it draws its texts on rather than writing their bytes.)
#include "windows_shared.h"

bool AloneOnTheConsole(HANDLE, HANDLE, HANDLE) { return true; }
