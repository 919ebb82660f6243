#pragma once
// Block scrambling of table files: two fixed 4096-byte tables, made at start-up by a fixed
// generator, combined with a block by exclusive or. Obfuscation only: the tables are the same in
// every program and are recovered from any known block, so a scrambled file is not protected.

#include <cstdint>

constexpr int kScrambleTableSize = 4096;
constexpr int kScrambleStateWords = 55;

// The tables and the generator's state; nullptr outside this unit's life. Read by the scrambling
// routines only.
extern unsigned char* BlockScrambleTable1;
extern unsigned char* BlockScrambleTable2;
extern std::uint32_t* BlockScrambleState;

// Scrambles or unscrambles (the routine is its own inverse) length bytes of a buffer that lies at
// the byte position of its file: whole 16-byte groups only, the tail left as it is. The table
// offset starts at (4096 - ((position >> 8) & 0xFF0)) mod 4096 of the position's low 32 bits and
// moves 16 bytes a group, wrapping.
// REQUIRES: buffer holds length bytes; table holds kScrambleTableSize bytes.
void ScrambleBlock(void* buffer, std::uint32_t length, std::uint64_t position, const unsigned char* table);
// REQUIRES: the unit is started.
void ScrambleWithTable1(void* buffer, std::uint32_t length, std::uint64_t position);
void ScrambleWithTable2(void* buffer, std::uint32_t length, std::uint64_t position);

// Allocates the two tables and the state (in that order), seeds the state and fills table 1, then
// table 2. Nothing when they exist.
void BuildScrambleTables();
// Overwrites each block that exists with zero bytes, frees it and clears its variable.
void FreeScrambleTables();

// Unit start-up and exit, called from the storage side's start-up and exit only.
namespace unit_jztbscrm {
void Initialize();
void Finalize();
}  // namespace unit_jztbscrm
