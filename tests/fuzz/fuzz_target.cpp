#include "tests/fuzz/fuzz_target.h"

#include <cstdio>
#include <cstdlib>

#include "classlib/forms/forms.h"
#include "engine/jzinit.h"

namespace jzfuzz {

namespace {

void AbortWith(const char* what) {
  std::fprintf(stderr, "fuzz oracle broken: %s\n", what);
  std::abort();
}

FailureHandler g_handler = AbortWith;

}  // namespace

const FuzzTarget kFuzzTargets[] = {
    {"message_record", FuzzMessageRecord},
    {"dictionary_stream", FuzzDictionaryStream},
    {"filter_block", FuzzFilterBlock},
};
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
    InitializeForms();
    InitializeUnits();
    return true;
  }();
  (void)started;
}

}  // namespace jzfuzz
