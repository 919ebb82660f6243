#pragma once
// The fuzz targets of the decoders: one entry a target, each taking any bytes and checking the
// oracle its comment promises. libFuzzer drives each through its own program (libfuzzer_main.cpp);
// the replay test runs the committed seeds and the crashes found through the same entries.

#include <cstddef>
#include <cstdint>
#include <string_view>

class TjzDataDictionary;

namespace jzfuzz {

// Every entry returns 0; a broken oracle goes to the failure handler, a fault of memory to the
// sanitizers.
using FuzzEntry = int (*)(const std::uint8_t* data, std::size_t size);

struct FuzzTarget {
  const char* name;  // also the folder of its seeds (corpus/NAME) and crashes (crashes/NAME)
  FuzzEntry entry;
};

// A message record of each layout: a record that decodes re-encodes to its bytes (canonical
// kinds), and the re-encoded record always decodes to the same values.
int FuzzMessageRecord(const std::uint8_t* data, std::size_t size);
// A dictionary stream: a dictionary that reads and passes CheckValid writes back the same
// dictionary, a stream that reads whole and writes the same bytes again.
int FuzzDictionaryStream(const std::uint8_t* data, std::size_t size);
// A filter block against a fixed dictionary and record: a block found sound never evaluates to
// kInvalid, and evaluating never reads outside the block.
int FuzzFilterBlock(const std::uint8_t* data, std::size_t size);
// A filter text as a user writes it (after one byte of options: bit 0 case-insensitive, bit 1 no
// partial compare), parsed against FilterDictionary: text the parser takes gives a block found
// sound that evaluates, and anything else is refused with the class library's error.
int FuzzFilterText(const std::uint8_t* data, std::size_t size);
// A batch reply of the data message queue (after one byte: the size of its parts, less one), added
// in parts and unpacked: the sub-messages are the batch's heads and data, as many as
// CheckBatchLayout finds, and a batch of none is one message of kErrorTransport.
int FuzzBatch(const std::uint8_t* data, std::size_t size);
// A datagram of the same-machine bus: a datagram that decodes re-encodes to its bytes.
int FuzzBusDatagram(const std::uint8_t* data, std::size_t size);
// The server's configuration text: read or refused with a line that names the file, the same
// way each time.
int FuzzServerConfig(const std::uint8_t* data, std::size_t size);
// A form description: a form that parses, written out plainly, parses to the same form.
int FuzzFormText(const std::uint8_t* data, std::size_t size);
// A run of requests of one link to a server engine of its own: each is answered exactly once,
// and afterwards another link is still served.
int FuzzServerRequest(const std::uint8_t* data, std::size_t size);
// An ini file's text between two sections of the target's own: the text never changes what the
// section before it reads, nor (unless it has one of the name) the section after it.
int FuzzIniFile(const std::uint8_t* data, std::size_t size);

// All of the above, by name.
extern const FuzzTarget kFuzzTargets[];
extern const std::size_t kFuzzTargetCount;

// What a broken oracle calls: by default it prints what and aborts, which ends a fuzzing run
// with the input kept; the replay test records it as a failure instead.
using FailureHandler = void (*)(const char* what);
void SetFailureHandler(FailureHandler handler);
void Check(bool ok, const char* what);

// Starts the forms and the engine's units (the storage side's among them) once, before a
// target's first input.
void EnsureUnits();

// The dictionary of the filter targets: the fields the filter tests' golden blocks name (1 to 9:
// A, NAME, PRICE, FLAG, D, T, DT, S, W), then a field of every other kind a filter compares.
// REQUIRES: EnsureUnits has run.
const TjzDataDictionary& FilterDictionary();

}  // namespace jzfuzz
