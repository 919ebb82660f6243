#pragma once
// Server-side filters: a client's filter expression block, checked once when it arrives, and
// evaluated against the records a cursor moves over.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace jzserver {

class TableLayout;

// One filter as a cursor holds it. The block is a copy of the client's; every node, operand and
// literal it reaches has been checked against the block's own length, and its depth is bounded,
// so evaluation never reads outside it.
//
// Block layout (little-endian): five 16-bit words (version 2, total length, node count, node area
// start, literal area start); nodes at node-area offsets (root at 0): class u32, operator u32,
// then 16-bit operands: 1 unary (operand node), 2 binary (two nodes), 3 compare (case flag,
// partial length, two nodes), 4 field (field number, literal offset of its zero-terminated name),
// 5 constant (logical type, size, literal offset), 7 continue (value). Operators: 1 blank,
// 2 not blank, 3 = , 4 <>, 5 >, 6 <, 7 >=, 8 <=, 9 not, 10 and, 11 or.
class ServerFilter {
 public:
  // nullptr for the empty block (no filter). Raises EjzException 10050 ("Filter handle is
  // invalid") for a block that does not hold together: a length that differs from what was
  // received, a node or literal outside the block, an unknown node class, a field that the
  // table does not have, nesting deeper than kMaxDepth.
  static std::shared_ptr<const ServerFilter> Parse(const std::uint8_t* block, std::size_t size,
                                                   const TableLayout& layout);

  static constexpr int kMaxDepth = 64;

  // True when the record passes. REQUIRES: record holds the layout's RecordLength() bytes.
  bool Matches(const std::uint8_t* record) const;

 private:
  struct Node {
    std::uint32_t node_class = 0;
    std::uint32_t op = 0;
    int a = -1, b = -1;  // operand nodes
    bool no_case = false;
    int partial = 0;
    int field = -1;                   // field nodes: the field number (resolved by name)
    int type = 0, size = 0;           // constants: logical type and size
    std::vector<std::uint8_t> value;  // constants: the literal
    bool truth = false;               // continue nodes
  };
  struct Operand;

  int ParseNode(int offset, int depth);
  bool Eval(int node, Operand* operand, const std::uint8_t* record) const;

  const std::uint8_t* block_ = nullptr;  // only while parsing
  std::size_t size_ = 0;
  int node_start_ = 0, literal_start_ = 0;
  const TableLayout* layout_ = nullptr;  // only while parsing
  std::vector<Node> nodes_;
  std::vector<std::pair<int, int>> parsed_;  // node offset -> index in nodes_
  // The field layout the record is read with.
  struct FieldInfo {
    int type, offset, length, field_no, data_length;
  };
  std::vector<FieldInfo> fields_;
};

}  // namespace jzserver
