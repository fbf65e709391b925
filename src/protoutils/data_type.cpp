/*
 * Looks up a type code's name and byte size in one table, falling back to "nil" and 0 for codes
 * outside it.
 */
#include "protoutils/data_type.h"

#include <array>

namespace rfid_agent::protoutils {
namespace {

struct Entry {
  std::string_view name;
  int bytes;
};

// The position is the code, so order matters: code 11 finds {"float32", 4}. The last index must
// equal DataType::kLast.
constexpr std::array<Entry, 15> kFromNumber{{
    {"nil", 0},
    {"int8", 1},
    {"int16", 2},
    {"int32", 4},
    {"int64", 8},
    {"uint8", 1},
    {"uint16", 2},
    {"uint32", 4},
    {"uint64", 8},
    {"string", 0},
    {"boolean", 1},
    {"float32", 4},
    {"float64", 8},
    {"array", 0},
    {"object", 0},
}};

}  // namespace

std::string_view DataType::String() const {
  return IsValid() ? kFromNumber[static_cast<std::size_t>(code_)].name : kFromNumber[0].name;
}

int DataType::Bytes() const {
  return IsValid() ? kFromNumber[static_cast<std::size_t>(code_)].bytes : 0;
}

}  // namespace rfid_agent::protoutils
