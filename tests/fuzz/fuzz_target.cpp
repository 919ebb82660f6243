/*
 * Holds what the fuzz entries share: the table that lists them, the handler for broken oracles and
 * two fixtures built on first use. An entry reports through Check, which calls whichever handler
 * is installed at that moment. A handler may return, as the replay test's does, and the entry then
 * runs on past the failed check. The fixtures live in function-local statics, so later calls cost
 * almost nothing and inputs share them.
 */
#include "tests/fuzz/fuzz_target.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "classlib/forms/forms.h"
#include "engine-storage/jzstorage.h"
#include "engine/jzinit.h"
#include "engine/jzlldict.h"

namespace jzfuzz {

namespace {

void AbortWith(const char* what) {
  std::fprintf(stderr, "fuzz oracle broken: %s\n", what);
  std::abort();
}

// Never null, so Check can call it untested: it starts as AbortWith, and SetFailureHandler puts
// that back when given null.
FailureHandler g_handler = AbortWith;

}  // namespace

// The replay test drops the underscores to form its test names (message_record becomes
// messagerecord), so two names must differ in more than those.
const FuzzTarget kFuzzTargets[] = {
    {"message_record", FuzzMessageRecord},
    {"dictionary_stream", FuzzDictionaryStream},
    {"filter_block", FuzzFilterBlock},
    {"filter_text", FuzzFilterText},
    {"batch", FuzzBatch},
    {"bus_datagram", FuzzBusDatagram},
    {"server_config", FuzzServerConfig},
    {"form_text", FuzzFormText},
    {"server_request", FuzzServerRequest},
    {"ini_file", FuzzIniFile},
};
// Follows the table by itself: the ten entries above give 10.
const std::size_t kFuzzTargetCount = sizeof kFuzzTargets / sizeof kFuzzTargets[0];

void SetFailureHandler(FailureHandler handler) {
  g_handler = handler != nullptr ? handler : AbortWith;
}

void Check(bool ok, const char* what) {
  if (!ok) g_handler(what);
}

void EnsureUnits() {
  // The units stay up for the whole run: a fuzzing process ends without an exit of its own.
  static const bool started = [] {
    // The storage units are installed before InitializeUnits runs, so that they are among the
    // units it starts.
    InitializeForms();
    InstallStorageUnits();  // the server's side too, as the server program has it
    InitializeUnits();
    return true;
  }();
  (void)started;
}

const TjzDataDictionary& FilterDictionary() {
  static const std::unique_ptr<TjzDataDictionary> dictionary = [] {
    auto d = std::make_unique<TjzDataDictionary>(4096);
    struct Field {
      const char* name;
      int type;
      int units;
    };
    // The order matters: the golden blocks name fields by number, A being 1 and W being 9, so a
    // field put in before W would shift those after it.
    const Field fields[] = {
        {"A", kFieldInt32, 10},         {"NAME", kFieldZString, 20},
        {"PRICE", kFieldDouble, 0},     {"FLAG", kFieldBoolean, 0},
        {"D", kFieldDate, 0},           {"T", kFieldTime, 0},
        {"DT", kFieldDateTime, 0},      {"S", kFieldInt16, 5},
        {"W", kFieldUInt16, 5},         {"U", kFieldUInt32, 10},
        {"C", kFieldComp, 0},           {"WS", kFieldWideZString, 10},
        {"CUR", kFieldCurrency, 0},     {"SS", kFieldShortString, 10},
        {"X", kFieldExtended, 0},       {"SG", kFieldSingle, 0},
        {"BY", kFieldBytes, 3},         {"CH", kFieldChar, 1},
        {"MEMO", kFieldMemo, 0},        {"SL", kFieldShortStringLocale, 5},
        {"ZL", kFieldZStringLocale, 5}, {"WC", kFieldWideChar, 0},
        {"B8", kFieldUInt8, 0},         {"I8", kFieldInt8, 0},
        {"AUTO", kFieldAutoInc, 0},
    };
    for (const Field& f : fields) d->AddField(f.name, "", f.type, f.units, 0, false, nullptr);
    return d;
  }();
  // The same object at each call, owned by the static; callers only borrow it.
  return *dictionary;
}

}  // namespace jzfuzz
