// Dictionary streams: the input is the stream of a dictionary as a peer or a table file gives it.

#include <cstring>
#include <vector>

#include "classlib/streams.h"
#include "classlib/sysutils.h"
#include "engine/jzllexcp.h"
#include "engine/jzlldict.h"
#include "tests/fuzz/fuzz_target.h"

namespace jzfuzz {

int FuzzDictionaryStream(const std::uint8_t* data, std::size_t size) {
  EnsureUnits();
  if (size > 0x40000) return 0;
  TMemoryStream in;
  if (size > 0) in.Write(data, static_cast<std::int32_t>(size));
  in.Seek(0, soFromBeginning);
  TjzDataDictionary dictionary(4096);
  try {
    dictionary.ReadFromStream(in);
  } catch (const Exception&) {
    return 0;  // refused, as it may be
  }
  // The reader takes what the layout allows and leaves the writer's checks (names given twice, a
  // record too long for its blocks, ...) to CheckValid: such a dictionary is not written.
  try {
    dictionary.CheckValid();
  } catch (const EjzException&) {
    return 0;
  }
  TMemoryStream out;
  try {
    dictionary.WriteToStream(out);
  } catch (const Exception&) {
    Check(false, "a dictionary that reads does not write");
    return 0;
  }
  // The reader takes other tags than the writer's (any tag but True for False, the longer forms
  // of an integer or a string), so the stream written is the same dictionary, not the same
  // bytes: it reads whole and writes itself again.
  out.Seek(0, soFromBeginning);
  TjzDataDictionary again(4096);
  try {
    again.ReadFromStream(out);
  } catch (const Exception&) {
    Check(false, "a dictionary written does not read");
    return 0;
  }
  Check(out.Position() == out.Size(), "a dictionary written reads to another end");
  TMemoryStream twice;
  again.WriteToStream(twice);
  Check(twice.Size() == out.Size() &&
            (out.Size() == 0 ||
             std::memcmp(twice.Memory(), out.Memory(), static_cast<std::size_t>(out.Size())) == 0),
        "a dictionary written and read writes other bytes");
  return 0;
}

}  // namespace jzfuzz
