#include "engine-storage/jztbscrm.h"

#include <cstring>

#include "engine-storage/jztbscrm_testing.h"
#include "platform/bytes.h"

unsigned char* BlockScrambleTable1 = nullptr;
unsigned char* BlockScrambleTable2 = nullptr;
std::uint32_t* BlockScrambleState = nullptr;

namespace {

// The four linear congruential generators that seed the state: x := (a x + c) mod m from x0.
// Chosen once for this system; files scrambled with these tables read only with the same ones,
// and the tables' golden hashes in the tests keep them from changing.
struct Lcg {
  std::uint64_t a;
  std::uint64_t c;
  std::uint64_t m;
  std::uint64_t x0;
};
constexpr Lcg kSeedGenerators[4] = {
    {1103515245u, 12345u, 2147483648u, 20261218u},
    {69069u, 1u, 4294967296u, 4093u},
    {48271u, 0u, 2147483647u, 1999u},
    {40692u, 0u, 2147483399u, 77u},
};

constexpr int kLagK = 31;  // K starts 24 places behind J (lags 24 and 55)
constexpr int kDiscardedDraws = 55;

int g_j = 0;
int g_k = 0;

void SeedScrambleGenerator() {
  std::uint64_t x[4];
  for (int g = 0; g < 4; ++g) x[g] = kSeedGenerators[g].x0;
  for (int i = 0; i < kScrambleStateWords; ++i) {
    std::uint32_t word = 0;
    for (int k = 0; k < 4; ++k) {
      const Lcg& lcg = kSeedGenerators[k];
      x[k] = (lcg.a * x[k] + lcg.c) % lcg.m;  // below 2^64: a < 2^17 or x < 2^31 keeps a x small
      word |= static_cast<std::uint32_t>((x[k] * 256) / lcg.m) << (8 * k);
    }
    BlockScrambleState[i] = word;
  }
  g_j = 0;
  g_k = kLagK;
}

unsigned char NextScrambleByte() {
  g_j = (g_j + 1) % kScrambleStateWords;
  g_k = (g_k + 1) % kScrambleStateWords;
  BlockScrambleState[g_j] += BlockScrambleState[g_k];
  return static_cast<unsigned char>(BlockScrambleState[g_j] >> 16);
}

void Release(void* block, int size, void (*observe)(const void*, int)) {
  if (block == nullptr) return;
  // Through a volatile pointer: a plain fill just before the free is a dead store that the
  // compiler may drop.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(block);
  for (int i = 0; i < size; ++i) p[i] = 0;
  if (observe != nullptr) observe(block, size);
}

bool g_unit_started = false;

}  // namespace

void ScrambleBlock(void* buffer, std::uint32_t length, std::uint64_t position, const unsigned char* table) {
  auto* p = static_cast<unsigned char*>(buffer);
  const auto low = static_cast<std::uint32_t>(position);
  std::uint32_t t = (kScrambleTableSize - ((low >> 8) & 0xFF0)) % kScrambleTableSize;
  for (std::uint32_t at = 0; at + 16 <= length; at += 16) {
    for (int w = 0; w < 16; w += 4)
      jzbytes::PutU32(p + at + w, jzbytes::GetU32(p + at + w) ^ jzbytes::GetU32(table + t + w));
    t = (t + 16) % kScrambleTableSize;
  }
}

void ScrambleWithTable1(void* buffer, std::uint32_t length, std::uint64_t position) {
  ScrambleBlock(buffer, length, position, BlockScrambleTable1);
}

void ScrambleWithTable2(void* buffer, std::uint32_t length, std::uint64_t position) {
  ScrambleBlock(buffer, length, position, BlockScrambleTable2);
}

void BuildScrambleTables() {
  if (BlockScrambleTable1 != nullptr) return;
  BlockScrambleTable1 = new unsigned char[kScrambleTableSize];
  BlockScrambleTable2 = new unsigned char[kScrambleTableSize];
  BlockScrambleState = new std::uint32_t[kScrambleStateWords];
  SeedScrambleGenerator();
  for (int i = 0; i < kDiscardedDraws; ++i) NextScrambleByte();
  for (int i = 0; i < kScrambleTableSize; ++i) BlockScrambleTable1[i] = NextScrambleByte();
  for (int i = 0; i < kScrambleTableSize; ++i) BlockScrambleTable2[i] = NextScrambleByte();
}

void FreeScrambleTablesObserved(void (*observe)(const void* block, int size)) {
  Release(BlockScrambleTable1, kScrambleTableSize, observe);
  delete[] BlockScrambleTable1;
  BlockScrambleTable1 = nullptr;
  Release(BlockScrambleTable2, kScrambleTableSize, observe);
  delete[] BlockScrambleTable2;
  BlockScrambleTable2 = nullptr;
  Release(BlockScrambleState, kScrambleStateWords * 4, observe);
  delete[] BlockScrambleState;
  BlockScrambleState = nullptr;
}

void FreeScrambleTables() {
  FreeScrambleTablesObserved(nullptr);
}

namespace unit_jztbscrm {

void Initialize() {
  if (g_unit_started) return;
  BuildScrambleTables();
  g_unit_started = true;
}

void Finalize() {
  if (!g_unit_started) return;
  g_unit_started = false;
  FreeScrambleTables();
}

}  // namespace unit_jztbscrm
