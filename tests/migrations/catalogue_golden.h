#pragma once
// The tables the migrations create and the columns they add, written out by hand from the
// catalogue's definition (names and descriptions as the stored bytes of the Windows-1250 code
// page), and the check of a server dictionary against them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/jzlldict.h"

namespace migtest {

struct GoldenField {
  const char* name;
  int type;
  int units;
  bool required;  // as the dictionary stores it
};
struct GoldenIndex {
  const char* name;
  const char* description;  // Windows-1250 bytes
  std::vector<int> key;
  bool allow_dups;
};
struct GoldenTable {
  const char* name;
  std::vector<GoldenField> fields;
  std::vector<GoldenIndex> indexes;  // after index 0
};

inline const std::vector<GoldenTable>& GoldenTables() {
  static const std::vector<GoldenTable> tables = {
      {"DPR0001",
       {{"DPR_FAK", 46, 10, true},
        {"DPR_OBC", 46, 3, false},
        {"DPR_PRO", 11, 0, false},
        {"DPR_OBR", 11, 0, false}},
       {{"DO1", "podle cisla faktury ", {0}, true}}},
      {"KAL0000",
       {{"KAL_TYP", 46, 3, true},
        {"KAL_NAC", 46, 30, false},
        {"KAL_DOD", 46, 7, false},
        {"KAL_SK1", 11, 0, false},
        {"KAL_SK2", 11, 0, false},
        {"KAL_SK3", 11, 0, false},
        {"KAL_MA1", 11, 0, false},
        {"KAL_MA2", 11, 0, false},
        {"KAL_MA3", 11, 0, false},
        {"KAL_MA4", 11, 0, false},
        {"KAL_MA5", 11, 0, false}},
       {{"TYP", "podle typu kalkulace", {0}, false},
        {"DOD", "podle dodavatele", {2}, true},
        {"NAC", "podle n\xE1zvu", {1}, true}}},
      {"PBL0001",
       {{"HLA_DAT", 15, 0, true},
        {"HLA_DO1", 46, 10, false},
        {"HLA_DO2", 46, 10, false},
        {"HLA_ODB", 46, 7, false},
        {"HLA_ODP", 46, 3, false},
        {"HLA_NAC", 46, 30, false},
        {"HLA_KDO", 46, 30, false},
        {"HLA_EXP", 15, 0, false},
        {"HLA_EDT", 0, 0, false},
        {"HLA_PRN", 0, 0, false},
        {"HLA_REF", 46, 2, false},
        {"HLA_TSK", 7, 0, false},
        {"HLA_CEN", 46, 1, false},
        {"HLA_SLE", 11, 0, false}},
       {{"DO1", "dle dokladu", {1}, false},
        {"NAC", "dle n\xE1zvu", {5}, true},
        {"DAT", " dle data", {0}, true},
        {"ODB", " dle odberatele", {3}, true},
        {"DO2", " dle zakazky", {2}, true},
        {"EXP", " dle expirace", {7}, true}}},
      // BLO_RAD is passed as required with 0 units; the dictionary stores an auto-increment field
      // as not required, with 10 units.
      {"PBP0001",
       {{"BLO_RAD", 9, 10, false},
        {"BLO_DOK", 46, 10, false},
        {"BLO_KAV", 46, 6, false},
        {"BLO_NAC", 46, 30, false},
        {"BLO_ODB", 46, 30, false},
        {"BLO_KUS", 11, 0, false},
        {"BLO_PC1", 11, 0, false}},
       {{"DO1", "dle dokladu", {1}, true},
        {"KAV", "dle karty", {2}, true},
        {"DOK", " dle dokladu,karty", {1, 2}, true}}},
  };
  return tables;
}

inline const GoldenTable& Golden(const std::string& name) {
  for (const GoldenTable& t : GoldenTables())
    if (name == t.name) return t;
  ADD_FAILURE() << "no golden table " << name;
  return GoldenTables().front();
}

// The added columns (all not required), in the order they are appended.
inline const std::vector<GoldenField> kCisKal = {{"CIS_KAL", 8, 10, false}};
inline const std::vector<GoldenField> kCis401 = {{"CIS_USR", 7, 3, false},   {"CIS_DRH", 7, 3, false},
                                                 {"CIS_SKU", 7, 3, false},   {"CIS_PSK", 7, 3, false},
                                                 {"CIS_VYR", 7, 3, false},   {"CIS_ODT", 7, 3, false},
                                                 {"CIS_PBL", 46, 10, false}, {"CIS_EXP", 15, 0, false}};
inline const std::vector<GoldenField> kSorPbl = {{"SOR_PBL", 11, 0, false}};
inline const std::vector<GoldenField> kSor403 = {{"SOR_MJK", 11, 0, false}, {"SOR_MJ2", 46, 2, false}};

inline void ExpectField(const TjzDataDictionary& d, int no, const GoldenField& f) {
  SCOPED_TRACE(f.name);
  ASSERT_LT(no, d.FieldCount());
  const FieldDescriptor& got = d.GetField(no);
  EXPECT_EQ(d.GetFieldName(no), f.name);
  EXPECT_EQ(static_cast<int>(got.FieldType), f.type);
  EXPECT_EQ(got.Units, f.units);
  EXPECT_EQ(got.Required, f.required);
  EXPECT_EQ(got.Decimals, 0);
  EXPECT_EQ(got.Description.Str(), "");
  EXPECT_EQ(got.Validity, nullptr);
}

// The dictionary is the golden table's: its fields in order, its indexes after index 0 (file 0,
// ascending, case-insensitive, no helper names), a data file of 8192-byte blocks.
inline void ExpectGoldenDictionary(const TjzDataDictionary& d, const GoldenTable& t) {
  SCOPED_TRACE(t.name);
  ASSERT_EQ(d.FieldCount(), static_cast<int>(t.fields.size()));
  for (std::size_t i = 0; i < t.fields.size(); ++i) ExpectField(d, static_cast<int>(i), t.fields[i]);
  ASSERT_EQ(d.IndexCount(), static_cast<int>(t.indexes.size()) + 1);
  for (std::size_t i = 0; i < t.indexes.size(); ++i) {
    const GoldenIndex& want = t.indexes[i];
    SCOPED_TRACE(want.name);
    const IndexDescriptor& got = d.GetIndex(static_cast<int>(i) + 1);
    EXPECT_EQ(got.Name.Str(), want.name);
    EXPECT_EQ(got.Description.Str(), want.description);
    EXPECT_EQ(got.FileNo, 0);
    ASSERT_EQ(got.FieldCount, static_cast<int>(want.key.size()));
    for (std::size_t k = 0; k < want.key.size(); ++k) {
      EXPECT_EQ(got.FieldNumbers[k], want.key[k]);
      EXPECT_EQ(got.KeyHelperNames[k].Str(), "");
    }
    EXPECT_EQ(got.AllowDups, want.allow_dups);
    EXPECT_TRUE(got.Ascending);
    EXPECT_TRUE(got.CaseInsensitive);
  }
  EXPECT_EQ(d.FileBlockSize(), 8192);
}

// The dictionary's fields from `from` on are the added columns.
inline void ExpectAddedColumns(const TjzDataDictionary& d, int from,
                               const std::vector<GoldenField>& columns) {
  ASSERT_GE(d.FieldCount(), from + static_cast<int>(columns.size()));
  for (std::size_t i = 0; i < columns.size(); ++i) ExpectField(d, from + static_cast<int>(i), columns[i]);
}

}  // namespace migtest
