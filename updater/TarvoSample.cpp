/*
 * Describes a small shop database as plain values and writes it through the engine into an open
 * database. Generator functions return SampleTable values with fields, indexes and rows;
 * SampleTables collects them in build order, BuildSample filters them by options.only, and
 * BuildSampleTable creates a table and appends its rows through a cursor. BuildSampleOnServer runs
 * the same path over a connection of its own. SOR0001 and SKL0001 both draw their cards from
 * ItemsOf, which keeps the two in step.
 */
#include "updater/TarvoSample.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "classlib/db.h"
#include "classlib/sysutils.h"
#include "engine/jzdb.h"
#include "engine/jzllexcp.h"
#include "engine/jzlldict.h"

namespace tarvo {

namespace {

// Handed to the data dictionary of every table CreateTable makes, so they share one block size.
constexpr int kBlockSize = 4096;

// This helper and the four below leave out the last member, required, which therefore stays false
// until a table sets it by hand, as Dpr and Kal do for their first field.
SampleField S(const char* name, int units) {
  return {name, kFieldShortString, units};
}
SampleField F(const char* name) {
  return {name, kFieldDouble, 0};
}
SampleField B(const char* name) {
  return {name, kFieldBoolean, 0};
}
SampleField I(const char* name) {
  return {name, kFieldInt16, 0};
}
SampleField D(const char* name) {
  return {name, kFieldDate, 0};
}

// Must stay above kCustomers, whose initializer copies it: objects of one source file are
// initialized in the order of their definitions.
const Variant kNull = Variant::Null();

Variant Day(int year, int month, int day) {
  return Variant::Date(EncodeDate(year, month, day));
}
// An empty optional becomes a null field, not 0, so an item without a price stays distinct from
// abc108, whose SOR_PC4 is a real 0.0.
Variant Num(std::optional<double> v) {
  return v ? Variant(*v) : kNull;
}

// Changes ASCII letters only. The bytes of accented UTF-8 characters lie outside a to z and pass
// through unchanged, while "abc108" becomes "ABC108".
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// ---------------------------------------------------------------------------------------------
// The shops

SampleTable Org() {
  // The two empty braces are the indexes and the rows. With no index, the table offers just its
  // sequential order, which is the order of the rows below.
  SampleTable t{"Org0000", {S("ORG_KOD", 4), S("ORG_NAC", 30), B("ORG_LOK")}, {}, {}};
  // Only shops marked local are listed by the updater; their codes are the server's aliases.
  t.rows = {
      {"0001", "Prodejna Brno, Údolní", true},
      {"0002", "Sklad Ústí nad Labem", true},
      {"0003", "Zrušená pobočka Šumperk", false},
      {"0004", "Sklad bez určení", kNull},
  };
  return t;
}

SampleTable Vla(const SampleOptions& options) {
  SampleTable t{"VLA0000", {S("VLA_VER", 10), S("VLA_NAC", 30)}, {}, {}};
  // VLA_VER holds 10 characters, which is the limit for a version given in the options.
  t.rows = {{options.version, "Ukázková databáze Tarvo"}};
  return t;
}

// ---------------------------------------------------------------------------------------------
// The assortment

struct Item {
  // Owned text, unlike the other strings here, because ItemsOf replaces it with an upper-case
  // copy. The others point to literals, which live as long as the program.
  std::string kav;
  const char* nac;
  // Entries left out of the initializer are empty, so the {} of card 000107 yields seven null
  // prices.
  std::optional<double> pc[7];  // SOR_PC1 ... SOR_PC7
  std::optional<double> dan;
  // This and the next two members fill SOR_DRU, SOR_SKU and SOR_PSK, the columns the
  // reclassification dialog copies between shops.
  const char* dru;
  const char* sku;
  const char* psk;
  double stock;  // SOR_STA; the other stock figures follow from it
  std::optional<bool> old;
};

// Rows in the order of the sequential index, which is the order every scan visits them.
// VAT rates around 22 (21.5, 22 and 22.5 round to 22; 21.49 and 22.51 do not), names that begin
// with "*" and one that begins with a blank, prices on both sides of a rounding half, and an
// item without prices.
const Item kItems[] = {
    {"000101",
     "Káva zrnková 1 kg",
     {12.34, 12.36, 12.25, -12.25, 100.05, 11.0, 11.0},
     22.0,
     "POT",
     "KAV",
     "ZRN",
     25,
     false},
    {"000102",
     "Čaj zelený sypaný",
     {19.99, 20.04, 5.55, 5.45, 0.05, std::nullopt, std::nullopt},
     21.5,
     "POT",
     "CAJ",
     "SYP",
     8,
     false},
    {"000103",
     "*Čokoláda hořká, výprodej",
     {45.0, 44.95, 40.0, 39.99, 38.5, 1.0, 2.0},
     22.5,
     "POT",
     "SLA",
     "COK",
     3,
     false},
    {"000104",
     " *Žvýkačky mátové",
     {9.9, 9.85, 9.8, 9.75, 9.7, std::nullopt, std::nullopt},
     21.49,
     "POT",
     "SLA",
     "ZVY",
     120,
     std::nullopt},
    {"000105",
     "Šťáva jablečná 1 l",
     {32.15, 32.14, 31.05, 30.95, 30.0, std::nullopt, std::nullopt},
     22.51,
     "NAP",
     "DZU",
     "JAB",
     40,
     false},
    {"000106",
     "Pivo světlé 0,5 l",
     {18.0, 17.5, 17.0, 16.5, 16.0, std::nullopt, std::nullopt},
     5.0,
     "NAP",
     "PIV",
     "SVE",
     240,
     false},
    {"000107", "Rohlík tukový", {}, 10.0, "PEC", "BEZ", "ROH", 0, false},
    {"abc108",
     "Mýdlo s vůní levandule *",
     {24.449, 24.45, 24.451, 0.0, -0.05, std::nullopt, std::nullopt},
     19.0,
     "DRO",
     "MYD",
     "TUH",
     15,
     true},
    {"000109",
     "*Ďábelská paprika",
     {7.77, 7.75, 7.65, 7.55, 7.45, std::nullopt, std::nullopt},
     0.0,
     "KOR",
     "MLE",
     "PAP",
     6,
     false},
    {"000110",
     "Ořechy vlašské loupané, 250 g.",
     {89.9, 89.0, 88.0, 87.0, 86.0, std::nullopt, std::nullopt},
     std::nullopt,
     "POT",
     "ORE",
     "VLA",
     12,
     false},
};

// The target shop: its cards in other letter case, its own groups, one card of the first shop
// missing and one card of its own.
std::vector<Item> ItemsOf(const SampleOptions& options) {
  // Works on a copy, so the changes for one set of options do not leak into the next call.
  std::vector<Item> items(std::begin(kItems), std::end(kItems));
  // The last item is still card 000110 here, the one without a VAT rate. This has to come before
  // the block below, which appends 000199 and would make that the last item instead.
  if (!options.null_vat_item) items.back().dan = 15.0;
  if (options.shop == SampleShop::k0002) {
    // Shop 0002 again ends up with ten cards: ten less 000109, plus 000199 at the end.
    std::erase_if(items, [](const Item& i) { return i.kav == "000109"; });
    // Runs before 000199 is appended, so that card keeps its own groups KOR, SUL and JOD. The
    // other nine all start as OST, which makes a copy from shop 0001 visible: card 000101 goes
    // from OST, OST, OST to POT, KAV, ZRN.
    for (Item& i : items) {
      i.kav = Upper(i.kav);
      i.dru = "OST";
      i.sku = "OST";
      i.psk = "OST";
    }
    items.push_back({"000199",
                     "Sůl jodidovaná 1 kg",
                     {6.9, 6.9, 6.5, 6.5, 6.0, std::nullopt, std::nullopt},
                     15.0,
                     "KOR",
                     "SUL",
                     "JOD",
                     30,
                     false});
  }
  return items;
}

SampleTable Sor(const SampleOptions& options) {
  SampleTable t;
  t.name = "SOR0001";
  // The order of this list is the order of the values in each row below. A column added or moved
  // here needs the same change there; SOR_PC6 and SOR_PC7 stand at the end, apart from the first
  // five prices.
  t.fields = {S("SOR_KAV", 6),  S("SOR_NAC", 30), F("SOR_PC1"),     F("SOR_PC2"), F("SOR_PC3"),
              F("SOR_PC4"),     F("SOR_PC5"),     F("SOR_STA"),     F("SOR_DAN"), B("SOR_SKL"),
              B("SOR_OLD"),     S("SOR_SKU", 3),  F("SOR_BLO"),     F("SOR_REQ"), S("SOR_VYR", 3),
              S("SOR_MJE", 2),  F("SOR_HMO"),     F("SOR_OBJ"),     I("SOR_BAL"), S("SOR_DRU", 3),
              S("SOR_PSK", 3),  S("SOR_EAN", 13), S("SOR_POZ", 30), F("SOR_MAJ"), F("SOR_PUJ"),
              B("SOR_KOM"),     F("SOR_PLO"),     D("SOR_PPO"),     F("SOR_MIN"), F("SOR_SLE"),
              S("SOR_KDO", 10), S("SOR_KVY", 10), F("SOR_OTV"),     B("SOR_INP"), B("SOR_OUT"),
              B("SOR_UPV"),     S("SOR_ALI", 15), F("SOR_PC6"),     F("SOR_PC7")};
  // Card numbers are unique whatever their letter case.
  t.indexes = {{"KAV", "podle karty", {0}, false, true}};
  // Position of the card in this shop, from 1. Derived columns depend on it, so inserting a card
  // in the middle shifts the values of those after it.
  int n = 0;
  for (const Item& i : ItemsOf(options)) {
    ++n;
    // Further figures are fractions of it: a stock of 25 gives SOR_BLO 5, SOR_OBJ 12.5 and SOR_MAJ
    // 6.25, and a stock of 0 also turns SOR_SKL false.
    const double stock = i.stock;
    // Seven fixed digits, the position padded to five, and a fixed last digit make the 13
    // characters of SOR_EAN: position 1 gives 8594001000017, position 10 gives 8594001000107. The
    // padding length is unsigned, so the position must not exceed five digits.
    const std::string ean =
        "8594001" + std::string(5 - std::to_string(n).size(), '0') + std::to_string(n) + "7";
    // One value for each field, in field order. The second row, for example, gets SOR_VYR "TES",
    // SOR_HMO 0.5, SOR_BAL 12, SOR_POZ "Regál B2", SOR_PPO 12 March 2003 and SOR_SLE 5. The date
    // formula takes the day as 10 plus the position, so it gives real dates up to row 21 (31
    // October) and day 32 at row 22.
    t.rows.push_back({i.kav,
                      i.nac,
                      Num(i.pc[0]),
                      Num(i.pc[1]),
                      Num(i.pc[2]),
                      Num(i.pc[3]),
                      Num(i.pc[4]),
                      stock,
                      Num(i.dan),
                      stock > 0,
                      i.old ? Variant(*i.old) : kNull,
                      i.sku,
                      stock / 5,
                      n % 3 == 0 ? 2.0 : 0.0,
                      n % 2 == 0 ? "TES" : "HAM",
                      "ks",
                      0.25 * n,
                      stock / 2,
                      static_cast<int>(n * 6),
                      i.dru,
                      i.psk,
                      ean,
                      "Regál " + std::string(1, static_cast<char>('A' + n - 1)) + std::to_string(n),
                      stock / 4,
                      n == 1 ? 3.0 : 0.0,
                      false,
                      0.0,
                      Day(2003, 1 + n % 12, 10 + n),
                      2.0,
                      n == 2 ? 5.0 : 0.0,
                      "Novák",
                      "Dvořáková",
                      0.0,
                      true,
                      false,
                      n == 3,
                      "zkr. " + i.kav,
                      Num(i.pc[5]),
                      Num(i.pc[6])});
  }
  return t;
}

// Uses the same ItemsOf call as Sor, so both tables hold the same card codes in the same order and
// SKL_STA equals SOR_STA.
SampleTable Skl(const SampleOptions& options) {
  SampleTable t{"SKL0001", {S("SKL_KAV", 6), F("SKL_STA"), F("SKL_POC"), F("SKL_STP"), F("SKL_POP")}, {}, {}};
  int n = 0;
  for (const Item& i : ItemsOf(options)) {
    ++n;
    // The first card, with stock 25, gets 25, 26, 12.5 and 1.5. The fourth has a null SKL_POP, so
    // readers meet a null in the middle of the table.
    t.rows.push_back({i.kav, i.stock, i.stock + n, 12.5 * n, n == 4 ? kNull : Variant(1.5 * n)});
  }
  return t;
}

// ---------------------------------------------------------------------------------------------
// Customers

struct Customer {
  const char* kod;
  const char* nac;
  // A Variant rather than a string pointer, because the rows must tell an empty identifier
  // (0000003) from a null one (0000004).
  Variant dic;
  const char* mes;
};

// Tax identifiers of every form: the old "NNN-digits" form, the EU form, empty and null, lower
// case, a foreign EU identifier, one of the full 15 characters, and two shorter than "CZ".
const Customer kCustomers[] = {
    {"0000001", "Potraviny U Zvonu s.r.o.", "123-4567", "Brno"},
    {"0000002", "Řeznictví Kůň a syn", "CZ1234", "Přerov"},
    {"0000003", "Pekárna Šťastná", "", "Třebíč"},
    {"0000004", "Drogerie Žlutá", kNull, "Ústí nad Labem"},
    {"0000005", "Hospoda Na Růžku", "cz1234", "Český Krumlov"},
    {"0000006", "Obchod Bratislava a.s.", "SK123456", "Bratislava"},
    {"0000007", "Velkoobchod Dlouhý", "012-34567890123", "Ostrava"},
    {"0000008", "Stánek Ó", "C", "Olomouc"},
    {"0000009", "Kiosek Ěšč", "CZ", "Jihlava"},
};

SampleTable Ext() {
  SampleTable t;
  t.name = "EXT0001";
  // Thirty-seven columns, matched by position with the row values in the loop below.
  t.fields = {S("EXT_KOD", 7),   I("EXT_CIS"),     S("EXT_POB", 4),  S("EXT_ICO", 8),  S("EXT_ALI", 40),
              S("EXT_DIC", 15),  S("EXT_NAC", 40), S("EXT_ULI", 40), S("EXT_MES", 40), S("EXT_PSC", 6),
              S("EXT_UCE", 40),  S("EXT_BAN", 40), S("EXT_TEL", 40), S("EXT_FAX", 40), S("EXT_EML", 40),
              S("EXT_MOB", 40),  S("EXT_WWW", 40), D("EXT_POR"),     D("EXT_AKT"),     S("EXT_VLA", 2),
              S("EXT_POZ", 255), S("EXT_TYP", 3),  F("EXT_SPL"),     S("EXT_CEN", 1),  S("EXT_TY1", 3),
              S("EXT_TY2", 3),   S("EXT_FUH", 1),  S("EXT_FDO", 1),  S("EXT_OLD", 1),  S("EXT_KO1", 30),
              S("EXT_KO2", 30),  F("EXT_UVM"),     F("EXT_DLU"),     F("EXT_SLE"),     S("EXT_KAL", 1),
              S("EXT_STR", 4),   S("EXT_CEP", 1)};
  int n = 0;
  for (const Customer& c : kCustomers) {
    ++n;
    // Stays within the eight characters of EXT_ICO: the first customer gets 25597751, the ninth
    // 25606639.
    const std::string ico = std::to_string(25596640 + n * 1111);
    // The formulas count on a position of one digit: the ninth customer gets the postcode "602
    // 09", which fills the six characters of EXT_PSC, and a tenth would need seven. The month of
    // EXT_POR is the position plus one, October for the ninth. Fax is set on even rows and mobile
    // on every third, so customer 0000006 has both.
    t.rows.push_back(
        {c.kod,
         static_cast<int>(n),
         "01",
         ico,
         "Odběratel " + std::to_string(n),
         c.dic,
         c.nac,
         "Náměstí Míru " + std::to_string(n),
         c.mes,
         "602 0" + std::to_string(n),
         std::to_string(1000 + n) + "-123456789/0800",
         "Česká spořitelna",
         "+420 543 210 98" + std::to_string(n),
         n % 2 == 0 ? Variant("+420 543 210 900") : kNull,
         "obchod" + std::to_string(n) + "@example.cz",
         n % 3 == 0 ? Variant("+420 603 000 00" + std::to_string(n)) : kNull,
         kNull,
         Day(1998, 1 + n, 1),
         Day(2004, 12, 31),
         "CZ",
         n == 1 ? Variant("Platí převodem; dodávky jen ve všední dny, příjem zboží od 6:00 do 14:00.")
                : kNull,
         "ODB",
         14.0,
         "1",
         "VO",
         "MO",
         "N",
         "A",
         "N",
         "Jan Novák",
         kNull,
         50000.0,
         0.0,
         n == 2 ? 3.5 : 0.0,
         "1",
         "0001",
         "A"});
  }
  return t;
}

SampleTable Exp() {
  // Codes and tax identifiers repeat those of customers 0000001 and 0000005 in kCustomers; change
  // them together.
  SampleTable t{"EXP0001", {S("EXP_KOD", 7), S("EXP_NAC", 40), S("EXP_DIC", 15)}, {}, {}};
  t.rows = {{"0000001", "Potraviny U Zvonu – pobočka Líšeň", "123-4567"},
            {"0000005", "Hospoda Na Růžku, sklep", "cz1234"}};
  return t;
}

SampleTable Int() {
  // Unlike EXT0001 and EXP0001, this table has no tax identifier column.
  SampleTable t{"INT0001", {S("INT_KOD", 7), S("INT_NAC", 40)}, {}, {}};
  t.rows = {{"I000001", "Vnitřní převod – sklad"}, {"I000002", "Spotřeba provozovny"}};
  return t;
}

// ---------------------------------------------------------------------------------------------
// Code lists and user rights

SampleTable Cis() {
  // At 3.11: none of the columns the 4.00 and 4.01 steps add.
  SampleTable t{"CIS0001", {S("CIS_TYP", 3), S("CIS_KOD", 3), S("CIS_NAC", 30)}, {}, {}};
  // One table holds several lists, told apart by CIS_TYP, so a code is unique only together with
  // its type. The lists do not cover every code of the items: PEC, DRO and KOR have no DRU row.
  t.rows = {{"DRU", "POT", "Potraviny"}, {"DRU", "NAP", "Nápoje"},         {"DRU", "OST", "Ostatní"},
            {"SKU", "KAV", "Káva"},      {"SKU", "SLA", "Sladkosti"},      {"PSK", "ZRN", "Zrnková"},
            {"PSK", "COK", "Čokoláda"},  {"VYR", "TES", "Těšínské závody"}};
  return t;
}

SampleTable Urt(const SampleOptions& options) {
  SampleTable t{"URT0000", {S("URT_KOD", 3), S("URT_NAC", 40), S("URT_GRP", 3), S("URT_POZ", 30)}, {}, {}};
  // Field number 0 is URT_KOD. The two flags refuse duplicate codes and ignore letter case.
  if (options.urt_kod_index) t.indexes = {{"KOD", "podle kódu", {0}, false, true}};
  // The 4.01 step appends 044 and 045; the codes before them are here.
  t.rows = {{"001", "Prodej za hotové", "PRO", kNull},
            {"002", "Příjem zboží", "SKL", kNull},
            {"003", "Výdej ze skladu", "SKL", "jen vedoucí"},
            {"010", "Úprava cen", "CEN", kNull},
            {"043", "Závěrka měsíce", "UCE", kNull}};
  return t;
}

// ---------------------------------------------------------------------------------------------
// Documents

const char* const kDocumentPrefixes[] = {"DEN", "FAK", "PRI", "VYD", "BLO", "DEP", "DOB", "DOD", "FAI", "FAL",
                                         "FAN", "FAO", "FAP", "FAS", "FMA", "FMI", "IHL", "IPL", "IPS", "NAH",
                                         "NAP", "OBJ", "OBP", "PBL", "PBP", "PLA", "POD", "POP", "POZ", "PPD",
                                         "PPU", "PRD", "PRF", "PRH", "PRP", "PUJ", "UCE", "VCT", "VMA", "VPU",
                                         "VRA", "VRD", "VRP", "VYP", "VSP", "ZAP", "SKP", "FNC"};

SampleTable Document(const std::string& prefix) {
  // The prefix names both the table and its columns: "FAK" gives FAK0001 with FAK_DOK and FAK_DAT.
  // The temporary strings behind c_str() last until the end of this statement, and by then S has
  // copied them into the field names.
  SampleTable t{prefix + "0001", {S((prefix + "_DOK").c_str(), 10), D((prefix + "_DAT").c_str())}, {}, {}};
  t.rows = {{prefix + "-0001", Day(2004, 3, 1)}, {prefix + "-0002", Day(2004, 3, 2)}};
  return t;
}

// ---------------------------------------------------------------------------------------------
// Tables that migrations make, for a database where they ran once already

SampleTable Dpr() {
  SampleTable t{"DPR0001", {S("DPR_FAK", 10), S("DPR_OBC", 3), F("DPR_PRO"), F("DPR_OBR")}, {}, {}};
  // Set afterwards because the S helper has no parameter for it; both rows below supply a value.
  t.fields[0].required = true;
  // Duplicates are allowed here, so one invoice number may have several rows. The blank at the end
  // of the description is part of the stored text.
  t.indexes = {{"DO1", "podle cisla faktury ", {0}, true, true}};
  t.rows = {{"FA04000001", "001", 12.5, 1250.0}, {"FA04000002", "002", 7.0, 300.0}};
  return t;
}

SampleTable Kal() {
  SampleTable t{"KAL0000",
                {S("KAL_TYP", 3), S("KAL_NAC", 30), S("KAL_DOD", 7), F("KAL_SK1"), F("KAL_SK2"), F("KAL_SK3"),
                 F("KAL_MA1"), F("KAL_MA2"), F("KAL_MA3"), F("KAL_MA4"), F("KAL_MA5")},
                {},
                {}};
  t.fields[0].required = true;
  // Key fields are given by number: 0 is KAL_TYP, 2 is KAL_DOD and 1 is KAL_NAC. Only the type
  // must be unique.
  t.indexes = {{"TYP", "podle typu kalkulace", {0}, false, true},
               {"DOD", "podle dodavatele", {2}, true, true},
               {"NAC", "podle názvu", {1}, true, true}};
  // The second row sets zeros in the KAL_SK columns against nulls in the KAL_MA columns and the
  // supplier, so the two cases can be told apart.
  t.rows = {{"ZAK", "Základní přirážka", "0000001", 10.0, 15.0, 20.0, 5.0, 6.0, 7.0, 8.0, 9.0},
            {"AKC", "Akční cena", kNull, 0.0, 0.0, 0.0, kNull, kNull, kNull, kNull, kNull}};
  return t;
}

// An empty list selects everything. Otherwise "sor0001" selects SOR0001, and a listed name that
// matches no table has no effect and raises nothing.
bool Wanted(const SampleOptions& options, const std::string& name) {
  if (options.only.empty()) return true;
  return std::any_of(options.only.begin(), options.only.end(),
                     [&](const std::string& n) { return Upper(n) == Upper(name); });
}

void CreateTable(TjzDatabase& database, const SampleTable& table) {
  // Fields enter the dictionary in list order and before the indexes, whose key fields are
  // positions in that same list.
  TjzDataDictionary dict(kBlockSize);
  for (const SampleField& f : table.fields)
    dict.AddField(f.name, "", f.type, f.units, 0, f.required, nullptr);
  for (const SampleIndex& index : table.indexes)
    dict.AddIndex(index.name, index.description, 0, index.fields, {}, index.allow_dups, true,
                  index.case_insensitive);
  CheckResult(database.CreateTable(true, table.name, &dict));
}

// Gives each BuildSampleOnServer call in the process its own number, starting at 1. Being atomic,
// it gives different numbers to calls on different threads as well.
std::atomic<int> connection_counter{0};

}  // namespace

// Compares without regard to ASCII letter case and returns the first match, so on SOR0001
// "sor_pc1" gives 2.
int SampleTable::FieldNo(const std::string& field) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (Upper(fields[i].name) == Upper(field)) return static_cast<int>(i);
  return -1;
}

// An unknown field or a row past the end throws std::out_of_range. The reference points into rows,
// so it is valid only while the table lives and its rows are left unchanged.
const Variant& SampleTable::Value(std::size_t r, const std::string& field) const {
  const int no = FieldNo(field);
  if (no < 0 || r >= rows.size())
    throw std::out_of_range("no value " + field + " in row " + std::to_string(r));
  return rows[r][static_cast<std::size_t>(no)];
}

const std::vector<std::string>& DocumentTableNames() {
  // Built on the first call and kept, so the returned reference stays valid. It includes PBL0001
  // and PBP0001, which SampleTables leaves out, so a caller clearing these tables in a sample
  // database has to expect two that do not exist.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const char* p : kDocumentPrefixes) v.push_back(std::string(p) + "0001");
    return v;
  }();
  return names;
}

std::vector<SampleTable> SampleTables(const SampleOptions& options) {
  std::vector<SampleTable> tables = {Org(), Vla(options), Sor(options), Skl(options), Ext(),
                                     Exp(), Int(),        Cis(),        Urt(options)};
  for (const char* prefix : kDocumentPrefixes) {
    const std::string p = prefix;
    if (p == "PBL" || p == "PBP") continue;
    tables.push_back(Document(p));
  }
  // At this point the list has 55 tables, nine fixed ones and 46 documents; the two below make it
  // 57.
  if (options.migration_tables) {
    tables.push_back(Dpr());
    tables.push_back(Kal());
  }
  return tables;
}

void BuildSampleTable(TjzDatabase& database, const SampleTable& table) {
  // The table has to exist before the cursor can open it.
  CreateTable(database, table);
  // The deleter calls Free, so the cursor is also released when an append or a post raises.
  std::unique_ptr<TjzTable, void (*)(TjzTable*)> cursor(new TjzTable(nullptr),
                                                        [](TjzTable* t) { t->Free(); });
  // The cursor finds its database by name within a session, so both names are taken from the
  // database passed in.
  cursor->SetSessionName(database.SessionName());
  cursor->SetDatabaseName(database.DatabaseName());
  cursor->SetTableName(table.name);
  cursor->Open();
  for (const std::vector<Variant>& row : table.rows) {
    cursor->Append();
    // Value i goes to field i of the layout, looked up by name. A row must not have more values
    // than the table has fields; with fewer, the remaining fields are not set.
    for (std::size_t i = 0; i < row.size(); ++i) cursor->FieldByName(table.fields[i].name)->SetValue(row[i]);
    // Rows are posted one at a time and no transaction is started here, so a failure ends the
    // build at that row.
    cursor->Post();
  }
  cursor->Close();
}

void BuildSample(TjzDatabase& database, const SampleOptions& options) {
  for (const SampleTable& table : SampleTables(options))
    if (Wanted(options, table.name)) BuildSampleTable(database, table);
}

void BuildSampleOnServer(const std::string& server_name, const std::string& alias,
                         const SampleOptions& options) {
  // Names of their own, so that the components meet no others of the process.
  const std::string tag = "TarvoSample" + std::to_string(++connection_counter);
  auto free = [](TjzDBListItem* item) { item->Free(); };
  // Declared in the order client, session, database, so that leaving the function, by an exception
  // too, frees them in reverse: the database first and the client last.
  std::unique_ptr<TjzCommsEngine, decltype(free)> client(new TjzCommsEngine(nullptr), free);
  client->SetCommsEngineName(tag + "CE");
  client->SetProtocol(ptTCPIP);
  client->SetServerName(server_name);
  std::unique_ptr<TjzSession, decltype(free)> session(new TjzSession(nullptr), free);
  // The components are tied together by name, not by pointer: the session refers to the client's
  // "CE" name and the database to this "SE" name. A changed suffix must change on both sides.
  session->SetSessionName(tag + "SE");
  session->SetClientName(tag + "CE");
  std::unique_ptr<TjzDatabase, decltype(free)> database(new TjzDatabase(nullptr), free);
  database->SetDatabaseName(tag + "DA");
  database->SetSessionName(tag + "SE");
  database->SetAliasName(alias);
  session->Open();
  database->Open();
  BuildSample(*database, options);
  // Reached only after a complete build, and closes from the inside out. After an exception the
  // deleters above release the components instead.
  database->Close();
  session->Close();
  client->Close();
}

}  // namespace tarvo
