#pragma once
// Evaluation of filter expression blocks against one record image: the local filters of the
// datasets and the server's cursor filters share it.

#include <cstdint>
#include <span>

#include "classlib/filterexpr.h"

class TjzDataDictionary;

enum class TjzFilterVerdict {
  kRejected,  // the record does not pass
  kAccepted,  // the record passes
  kInvalid,   // the block (or the record image) cannot be evaluated: refused as a whole
};

// True when the block's header is sound: version 2, a total length of at least the header that
// the given bytes hold, and area starts within that length. Nodes are checked as they are reached.
bool IsValidFilterBlockHeader(std::span<const std::uint8_t> block);
// True for a block without nodes (the empty block 2, 10, 0, 0, 0 among them): it filters nothing.
bool IsEmptyFilterBlock(std::span<const std::uint8_t> block);

// Evaluates the block's root node against a record laid out by the dictionary.
//
// The block may come from a peer: every node, operand, literal and text is checked against the
// block's total length before it is read, nesting is bounded and so is the number of nodes
// visited, so a block can neither read outside itself, loop, nor exhaust the stack; any such
// fault gives kInvalid. A record shorter than the dictionary's PhysicalRecordLength gives kInvalid.
// An empty block accepts every record.
//
// Values are compared in their engine form; a field's number is the one ReadStoredNumber gives
// (currency as its value, not its stored integer). Operands of different kinds compare in a common kind:
// numbers of any kind as extended floats, wide texts as texts of the ANSI code page; anything else
// bytewise over the shorter value. A null first operand is below any value and equal to null.
// A field node whose number and name match no field of the dictionary evaluates to False; one
// whose name names another field than its number is corrected in the block (its number is
// written back), which is why the block is writable.
// Never raises. Thread: one evaluation of a block at a time.
TjzFilterVerdict EvaluateFilterBlock(std::span<std::uint8_t> block, const TjzDataDictionary& dictionary,
                                     std::span<const std::uint8_t> record);

// True when the block can be evaluated against any record the dictionary lays out: its header is
// sound, and every node its root can reach (whatever the values) lies inside the block, within
// the limits below, is of a known class, and every field node names a field of the dictionary (numbers are
// corrected as EvaluateFilterBlock does, and the corrected block needs no further correction; a block
// that fails is left as it was). A block that passes never gives kInvalid for a record of at least
// PhysicalRecordLength bytes. For a block that arrives once and is then evaluated many times.
bool IsSoundFilterBlock(std::span<std::uint8_t> block, const TjzDataDictionary& dictionary);

// Limits of one evaluation.
constexpr int kMaxFilterDepth = filterblock::kMaxDepth;  // nesting of nodes
constexpr int kMaxFilterVisits = 0x10000;                // nodes visited in one evaluation
