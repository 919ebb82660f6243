#pragma once
// The generator of the 256-byte code tables that scramble message bodies on a link. The client
// library and the server build a connection's table from the same connection code with these same
// constants, so both ends must include this one header; changing a constant breaks every peer.
//
// The scrambling is obfuscation only: a repeating 256-byte XOR stream from a 32-bit seed that
// travels in the log-in reply. It protects nothing; treat every link as plain text.

#include <cstdint>

// The linear congruential step x := (x * A + C) mod M. All arithmetic is signed 32-bit, dividing
// towards zero, so a negative code (a tick count at or above 2^31) gives negative intermediates.
// M = 2^23 keeps x * 256 within 32 bits for every |x| < M; A is 1 mod 4 and C odd, which gives the
// step its full period M; and A * (M - 1) + C stays below 2^31, so no step overflows.
constexpr std::int32_t kCodeTableModulus = 8388608;
constexpr std::int32_t kCodeTableMultiplier = 253;
constexpr std::int32_t kCodeTableIncrement = 1234567;
// The code a connection takes when the tick count it would take reads 0 (a code of 0 is never
// agreed on a link).
constexpr std::int32_t kCodeTableFallbackCode = 0x5A17C3E9;

constexpr int kCodeTableSize = 256;

static_assert(kCodeTableModulus <= (1 << 23), "x * 256 must fit in 32 bits");
static_assert(static_cast<std::int64_t>(kCodeTableMultiplier) * (kCodeTableModulus - 1) +
                      kCodeTableIncrement <
                  (std::int64_t{1} << 31),
              "x * A + C must fit in 32 bits");
static_assert(kCodeTableMultiplier % 4 == 1 && kCodeTableIncrement % 2 == 1, "full period modulo 2^23");
static_assert(kCodeTableFallbackCode != 0, "the fallback code is never 0");

// Fills table[0 .. 255] from the code: x := code mod M, then for each entry x := (x * A + C) mod M
// and table[i] := the low 8 bits (two's complement) of (x * 256) div M.
// REQUIRES: table holds kCodeTableSize bytes.
constexpr void GenerateCodeTable(std::int32_t code, std::uint8_t* table) {
  std::int32_t x = code % kCodeTableModulus;
  for (int i = 0; i < kCodeTableSize; ++i) {
    x = (x * kCodeTableMultiplier + kCodeTableIncrement) % kCodeTableModulus;
    table[i] = static_cast<std::uint8_t>((x * 256) / kCodeTableModulus);
  }
}
