// The batch operations of the main window: one fixed change over whole tables each, run under the
// busy flag, the connection prologue first, any failure told with the general message. None asks
// for confirmation and none pumps messages while it works.

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

#include "classlib/streams.h"
#include "engine/jzlldict.h"
#include "updater/DataUnit.h"
#include "updater/HlavniUnit.h"
#include "updater/xProcs.h"

namespace {

// The document tables that clearing the stock empties, in the order they are emptied.
constexpr const char* kDocumentTables[] = {
    "DEN0001", "FAK0001", "PRI0001", "VYD0001", "BLO0001", "DEP0001", "DOB0001", "DOD0001",
    "FAI0001", "FAL0001", "FAN0001", "FAO0001", "FAP0001", "FAS0001", "FMA0001", "FMI0001",
    "IHL0001", "IPL0001", "IPS0001", "NAH0001", "NAP0001", "OBJ0001", "OBP0001", "PBL0001",
    "PBP0001", "PLA0001", "POD0001", "POP0001", "POZ0001", "PPD0001", "PPU0001", "PRD0001",
    "PRF0001", "PRH0001", "PRP0001", "PUJ0001", "UCE0001", "VCT0001", "VMA0001", "VPU0001",
    "VRA0001", "VRD0001", "VRP0001", "VYP0001", "VSP0001", "ZAP0001", "SKP0001", "FNC0001"};
static_assert(std::size(kDocumentTables) == 48);

constexpr const char* kStockFields[] = {"SOR_STA", "SOR_BLO", "SOR_REQ", "SOR_MAJ", "SOR_PUJ", "SOR_PBL"};
constexpr const char* kStoreFields[] = {"SKL_STA", "SKL_POC", "SKL_STP", "SKL_POP"};

// Rounded to the nearest whole number, halves to the even neighbour (the processor's default).
double RoundHalfEven(double value) {
  return std::nearbyint(value);
}

// At most `count` characters of UTF-8 text from the 1-based character `start` on.
std::string CopyChars(const std::string& text, std::size_t start, std::size_t count) {
  std::size_t at = 0;
  std::size_t character = 1;
  auto next = [&text](std::size_t i) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    return i;
  };
  while (at < text.size() && character < start) {
    at = next(at);
    ++character;
  }
  std::size_t end = at;
  for (std::size_t taken = 0; end < text.size() && taken < count; ++taken) end = next(end);
  return text.substr(at, end - at);
}

// The dictionary of a table of the shop's database; raises EDatabaseError when the server has no
// such table.
void ReadDictionary(const std::string& table, TjzDataDictionary& dictionary) {
  TMemoryStream stream;
  if (Data->jzDatabase->GetTableDictionary(table, &stream) != 0)
    throw EDatabaseError("Table " + table + " is missing");
  stream.SetPosition(0);
  dictionary.ReadFromStream(stream);
}

template <std::size_t N>
void RequireFields(const std::string& table, const char* const (&fields)[N]) {
  TjzDataDictionary dictionary(4096);
  ReadDictionary(table, dictionary);
  for (const char* field : fields)
    if (dictionary.FindField(field) < 0) throw EDatabaseError("Field " + std::string(field) + " is missing");
}

// Clearing the stock writes to fifty tables; it starts only when every one of them, and every
// field it zeroes, is there, so that an older database is refused before anything changes.
void CheckStockTables() {
  RequireFields("SOR0001", kStockFields);
  RequireFields("SKL0001", kStoreFields);
  for (const char* table : kDocumentTables) {
    TjzDataDictionary dictionary(4096);
    ReadDictionary(table, dictionary);
  }
}

// Where a batch operation leaves the connection once its work is done.
enum class BatchEnd {
  kLeftOpen,
  kClientClosed,   // its session, databases and tables go with it
  kSessionClosed,  // the session first, then the client
};

// The prologue and the epilogue of a batch operation.
struct BatchSteps {
  bool open_session = true;  // false: the operation's first table opens the session
  BatchEnd end = BatchEnd::kLeftOpen;
  const char* done_message = nullptr;  // shown once the end is reached, when given
};

// Runs a batch operation under the busy flag: the connection prologue, the work, the end and the
// message the steps name. A failure is told with the general message; the end is not reached then.
template <class Work>
void RunBatchOperation(TForm1& form, const BatchSteps& steps, Work work) {
  TUpdaterBusy::Run([&] {
    try {
      form.ConnectionPrologue(steps.open_session);
      work();
      if (steps.end == BatchEnd::kSessionClosed) Data->jzSession->SetActive(false);
      if (steps.end != BatchEnd::kLeftOpen) Data->jzCommsEngine1->SetActive(false);
      if (steps.done_message != nullptr) ShowMessage(steps.done_message);
    } catch (const std::exception&) {
      ShowMessage(kGeneralFailureText);
    }
  });
}

// Calls `visit` at every record of the open table from the current one on, moving to the next
// after each. The caller moves to the first record itself, where its own order of requests puts it.
template <class Visit>
void ForEachRecord(TjzTable& table, Visit visit) {
  while (!table.Eof()) {
    visit();
    table.Next();
  }
}

// The same, the gauge showing how many records have been visited so far.
template <class Visit>
void ForEachRecordCounted(TjzTable& table, TGauge& gauge, Visit visit) {
  int visited = 0;
  ForEachRecord(table, [&] {
    visit();
    gauge.SetProgress(++visited);
  });
}

// Opens the table, sets the gauge to its record count, visits every record from the first with
// the gauge counting, and closes it.
template <class Visit>
void VisitAllCounted(TjzTable& table, TGauge& gauge, Visit visit) {
  table.Open();
  gauge.SetMaxValue(table.RecordCount());
  table.First();
  ForEachRecordCounted(table, gauge, visit);
  table.Close();
}

// Writes the change `change` makes to the current record.
template <class Change>
void EditRecord(TjzTable& table, Change change) {
  table.Edit();
  change();
  table.Post();
}

void EmptyTableNamed(TjzTable& table, const char* name) {
  table.SetTableName(name);
  table.Open();
  table.EmptyTable();
  table.Close();
}

}  // namespace

void TForm1::Button1Click(TObject*) {
  RunBatchOperation(*this, {.end = BatchEnd::kClientClosed, .done_message = "Převod DPH proveden !"}, [this] {
    TjzTable& items = *Data->jzSortiment;
    VisitAllCounted(items, *Gauge1, [&] {
      TField* vat = items.FieldByName("SOR_DAN");
      // A null rate is no number: the operation stops there.
      if (RoundHalfEven(vat->Value().AsDouble()) == 22) EditRecord(items, [&] { vat->SetAsFloat(19); });
    });
  });
}

void TForm1::Button2Click(TObject*) {
  RunBatchOperation(*this, {.end = BatchEnd::kClientClosed, .done_message = "DIC prevedeno !"}, [this] {
    TjzTable& customers = *Data->jzOdberatel;
    TStringField& tax_id = *Data->jzOdberatelEXT_DIC;
    VisitAllCounted(customers, *Gauge1, [&] {
      const std::string value = tax_id.AsString();
      if (!value.starts_with("CZ"))
        EditRecord(customers, [&] { tax_id.SetAsString("CZ" + CopyChars(value, 5, 10)); });
    });
  });
}

void TForm1::Button9Click(TObject*) {
  RunBatchOperation(*this, {.end = BatchEnd::kClientClosed, .done_message = "Zásoba vymazána !!!"}, [this] {
    CheckStockTables();
    TjzTable& items = *Data->jzSortiment;
    VisitAllCounted(items, *Gauge1, [&] {
      EditRecord(items, [&] {
        for (const char* field : kStockFields) items.FieldByName(field)->SetAsFloat(0);
      });
    });
    Gauge1->SetProgress(0);
    TjzTable& table = *Data->jzTable;
    table.SetTableName("SKL0001");
    table.Open();
    table.First();
    Gauge1->SetMaxValue(table.RecordCount());
    ForEachRecordCounted(table, *Gauge1, [&] {
      EditRecord(table, [&] {
        for (const char* field : kStoreFields) table.FieldByName(field)->SetAsFloat(0);
      });
    });
    table.Close();
    for (const char* name : kDocumentTables) EmptyTableNamed(table, name);
  });
}

void TForm1::Button10Click(TObject*) {
  RunBatchOperation(*this, {.end = BatchEnd::kSessionClosed}, [] {
    TjzTable& items = *Data->jzSortiment;
    items.Open();
    items.EmptyTable();
    items.Close();
    EmptyTableNamed(*Data->jzTable, "SKL0001");
  });
}

void TForm1::Button11Click(TObject*) {
  // Opening the first table opens the session.
  RunBatchOperation(*this, {.open_session = false, .end = BatchEnd::kSessionClosed}, [] {
    for (const char* name : {"EXT0001", "EXP0001", "INT0001"}) EmptyTableNamed(*Data->jzTable, name);
  });
}

void TForm1::Button12Click(TObject*) {
  RunBatchOperation(*this, {}, [] {
    TjzTable& items = *Data->jzSortiment;
    items.Open();
    items.First();
    ForEachRecord(items, [&] {
      if (items.FieldByName("SOR_NAC")->AsString().starts_with('*'))
        EditRecord(items, [&] { items.FieldByName("SOR_OLD")->SetAsBoolean(true); });
    });
    items.Close();
  });
}

void TForm1::Button13Click(TObject*) {
  RunBatchOperation(*this, {}, [] {
    TjzTable& items = *Data->jzSortiment;
    items.Open();
    items.First();
    ForEachRecord(items, [&] {
      EditRecord(items, [&] {
        for (const char* name : {"SOR_PC1", "SOR_PC2", "SOR_PC3", "SOR_PC4", "SOR_PC5"}) {
          TField* price = items.FieldByName(name);
          // A null price reads as 0 and goes back as 0.
          price->SetAsFloat(static_cast<double>(RoundToDecimals(1, price->AsFloat())));
        }
      });
    });
    items.Close();
  });
}

int PercentDone(std::int64_t done, std::int64_t total) {
  if (total <= 0) return 100;
  const std::int64_t scaled = done * 100;
  std::int64_t quotient = scaled / total;
  const std::int64_t twice_rest = (scaled % total) * 2;
  if (twice_rest > total || (twice_rest == total && quotient % 2 != 0)) ++quotient;
  return static_cast<int>(std::clamp<std::int64_t>(quotient, 0, std::numeric_limits<int>::max()));
}

void TForm1::Button14Click(TObject*) {
  RunBatchOperation(*this, {}, [this] {
    Gauge1->SetMinValue(0);
    Gauge1->SetMaxValue(100);
    TjzTable& items = *Data->jzSortiment;
    items.Open();
    // The gauge shows a percentage, moved before each record's change is posted.
    items.First();
    const int count = items.RecordCount();
    int done = 0;
    ForEachRecord(items, [&] {
      EditRecord(items, [&] {
        items.FieldByName("SOR_PC6")->SetAsFloat(items.FieldByName("SOR_PC3")->AsFloat());
        items.FieldByName("SOR_PC7")->SetAsFloat(items.FieldByName("SOR_PC4")->AsFloat());
        Gauge1->SetProgress(PercentDone(++done, count));
        Gauge1->Repaint();
      });
    });
    items.Close();
  });
}
