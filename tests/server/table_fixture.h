#pragma once
// Dictionaries, records and a scratch data directory for the table store and server engine tests.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/streams.h"
#include "engine/jzlldict.h"
#include "platform/bytes.h"
#include "tests/support/temp_dir.h"

namespace jzserver {

using ScratchDir = jztest::TempDir;

inline std::vector<std::uint8_t> StreamOf(TjzDataDictionary& dict) {
  TMemoryStream stream;
  dict.WriteToStream(stream);
  const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
  return std::vector<std::uint8_t>(p, p + stream.Size());
}

// The test table: ID (auto-increment), KOD (short string of 10), NAZEV (locale short string of 20),
// CENA (double), POCET (signed 32-bit). Indexes: 1 "Kod" unique on KOD, case-insensitive;
// 2 "Cena" on CENA descending, duplicates; 3 "PocetKod" on POCET, KOD.
// The fields alone, for a test that gives them indexes of its own.
inline void AddGoodsFields(TjzDataDictionary& d, bool extra_field = false) {
  d.AddField("ID", "", 9, 0, 0, false, nullptr);
  d.AddField("KOD", "", 46, 10, 0, false, nullptr);
  d.AddField("NAZEV", "", 47, 20, 0, false, nullptr);
  d.AddField("CENA", "", 11, 0, 0, false, nullptr);
  d.AddField("POCET", "", 8, 0, 0, false, nullptr);
  if (extra_field) d.AddField("POZN", "", 46, 30, 0, false, nullptr);
}
inline std::vector<std::uint8_t> GoodsDictionary(bool extra_field = false) {
  TjzDataDictionary d(4096);
  AddGoodsFields(d, extra_field);
  const std::int32_t kod[] = {1};
  const std::int32_t cena[] = {3};
  const std::int32_t pocet_kod[] = {4, 1};
  d.AddIndex("Kod", "", 0, kod, {}, false, true, true);
  d.AddIndex("Cena", "", 0, cena, {}, true, false, false);
  d.AddIndex("PocetKod", "", 0, pocet_kod, {}, true, true, false);
  return StreamOf(d);
}

// Record offsets of the goods table: ID 0 (4), KOD 4 (11), NAZEV 15 (21), CENA 36 (8), POCET 44 (4);
// data length 48, then the null bitmap (1 byte; 2 fields more than 8 make no difference here).
struct Goods {
  std::int32_t id = 0;  // 0: let the store number it
  std::string kod;
  std::string nazev;
  double cena = 0;
  std::int32_t pocet = 0;
  bool cena_null = false;
};

inline std::vector<std::uint8_t> GoodsRecord(const Goods& g, int record_length = 49) {
  std::vector<std::uint8_t> r(static_cast<std::size_t>(record_length), 0);
  jzbytes::PutI32(r.data(), g.id);
  r[4] = static_cast<std::uint8_t>(g.kod.size());
  std::memcpy(r.data() + 5, g.kod.data(), g.kod.size());
  r[15] = static_cast<std::uint8_t>(g.nazev.size());
  std::memcpy(r.data() + 16, g.nazev.data(), g.nazev.size());
  jzbytes::PutF64(r.data() + 36, g.cena);
  jzbytes::PutI32(r.data() + 44, g.pocet);
  std::uint8_t nulls = g.id == 0 ? 1 : 0;
  if (g.cena_null) nulls |= 8;
  // Spare bits of the bitmap are set, as a fresh record has them.
  for (int bit = 5; bit < 8; ++bit) nulls |= static_cast<std::uint8_t>(1u << bit);
  r[48] = nulls;
  return r;
}

inline std::string KodOf(const std::vector<std::uint8_t>& r) {
  return std::string(reinterpret_cast<const char*>(r.data() + 5), r[4]);
}
inline std::int32_t IdOf(const std::vector<std::uint8_t>& r) {
  return jzbytes::GetI32(r.data());
}

}  // namespace jzserver
