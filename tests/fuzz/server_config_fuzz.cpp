// The server's configuration reader: the input is a configuration file's text.

#include <string>

#include "server/config.h"
#include "tests/fuzz/fuzz_target.h"

namespace jzfuzz {

int FuzzServerConfig(const std::uint8_t* data, std::size_t size) {
  if (size > 0x10000) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const jzserver::ConfigResult first = jzserver::ParseConfig(text, "fuzz.ini");
  Check(first.config.has_value() != !first.error.empty(),
        "a configuration both read and refused, or neither");
  Check(first.error.empty() || first.error.rfind("fuzz.ini:", 0) == 0,
        "an error line that does not name its file");
  // The reader is a function of the text.
  const jzserver::ConfigResult second = jzserver::ParseConfig(text, "fuzz.ini");
  Check(second.error == first.error && second.config.has_value() == first.config.has_value(),
        "the same text read twice reads differently");
  return 0;
}

}  // namespace jzfuzz
