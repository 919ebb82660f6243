#pragma once
// Table-file base routines: the three-way comparison of two stored values of any engine field
// type, which orders the server's index keys.

#include <cstdint>

#include "engine/jzlldict.h"

// Compares two values of one field type: negative, 0 or positive as the first is below, equal to
// or above the second. length is the field's storage length in bytes (FieldDescriptor::Length)
// or a partial key length of the same measure: for the short strings (46, 47) the length byte is
// counted, for the wide string (50) two bytes a unit. noCase compares letters without case
// (types 1, 2, 46 to 50).
// Rules by type: Boolean bytes by truth (any non-zero byte is True, above False); integers of
// their width and sign; the floating kinds (10, 11, 12, 17) numerically, a NaN on either side
// comparing equal; 13 and 14 as signed 64-bit integers; 45 unsigned bytes; 46 and 48 by bytes
// (a-z as A-Z with noCase); 47 and 49 (and 2 and 50) in locale order.
// Errors: EjzServerException 178 (server table) for the BLOB kinds 18 to 25; 325 (general table,
// with the code) for a code that is not a field type.
// REQUIRES: both values hold length bytes (the fixed-width types: their own width).
std::int32_t CompareFieldValues(const void* a, const void* b, EngineFieldType fieldType, std::int32_t length,
                                bool noCase);
