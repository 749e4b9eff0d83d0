// SPDX-License-Identifier: MIT
// A root that holds nothing but Forgepatch and the libraries it loads, as a
// chroot or a minimal container has it: no /proc, no /sys, no devices.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

// Makes such a root in Root: the program at /bin/Forgepatch, each library
// (and each of Extra) at its own path, and /w, a folder every user may
// write in, holding o and n, the inputs. Returns why it cannot be made here
// (no root, no chroot, a sanitizer's runtime that reads /proc itself), for
// the test to skip with, or nothing once it is made.
std::string MakeBareRoot(const fs::path& Root, const std::vector<std::string>& Extra, const std::string& Original,
                         const std::string& Modified);
