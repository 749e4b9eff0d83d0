// SPDX-License-Identifier: MIT
/* The comparison the scanner leans on to skip equal stretches. The C library
 * of the WebAssembly build compares one byte at a time; this one compares
 * 64 bytes a step with the WebAssembly vector instructions, which makes
 * scanning identical data some fifteen times faster. It takes the place of
 * the library's memcmp and bcmp when the core is linked.
 *
 * Built with -fno-builtin, so that the compiler does not turn the byte loop
 * back into a call of memcmp. */
#include <stddef.h>
#include <wasm_simd128.h>

int memcmp(const void* Left, const void* Right, size_t Count) {
  const unsigned char* A = Left;
  const unsigned char* B = Right;
  size_t i = 0;
  for (; Count - i >= 64; i += 64) {
    v128_t Diff = wasm_v128_xor(wasm_v128_load(A + i), wasm_v128_load(B + i));
    Diff = wasm_v128_or(Diff, wasm_v128_xor(wasm_v128_load(A + i + 16), wasm_v128_load(B + i + 16)));
    Diff = wasm_v128_or(Diff, wasm_v128_xor(wasm_v128_load(A + i + 32), wasm_v128_load(B + i + 32)));
    Diff = wasm_v128_or(Diff, wasm_v128_xor(wasm_v128_load(A + i + 48), wasm_v128_load(B + i + 48)));
    if (wasm_v128_any_true(Diff)) break;  /* the bytes below find where */
  }
  for (; i < Count; i++)
    if (A[i] != B[i]) return A[i] - B[i];
  return 0;
}

int bcmp(const void* Left, const void* Right, size_t Count) { return memcmp(Left, Right, Count); }
