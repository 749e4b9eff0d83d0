// SPDX-License-Identifier: MIT
#include "patchbuffer.h"

#include <cstring>

#include "output.h"

static unsigned char PATCHBuffer[1 << 18];
static std::size_t PATCHUsed = 0;

void StartPatch() { PATCHUsed = 0; }

bool FlushPatch() {
  bool Written = WriteOutput(PATCHBuffer, PATCHUsed);
  PATCHUsed = 0;
  return Written;
}

// A piece of a quarter of the buffer or more is not worth the copy.
bool PutPatchBytes(const void* Bytes, std::size_t Count) {
  bool Large = Count >= sizeof PATCHBuffer / 4;
  if ((Large || PATCHUsed + Count > sizeof PATCHBuffer) && !FlushPatch()) return false;
  if (Large) return WriteOutput(Bytes, Count);
  std::memcpy(PATCHBuffer + PATCHUsed, Bytes, Count);
  PATCHUsed += Count;
  return true;
}
