#pragma once

#include <cstdint>
#include <string_view>

namespace rfid_agent::protoutils {

// A catalogue code for the type of a value, with its name and size in bytes. Codes 0 to 14 are
// known; any other code, negative ones included, is invalid and reads as "nil" of size 0.
class DataType {
 public:
  constexpr DataType() = default;
  constexpr explicit DataType(std::int64_t code) : code_(code) {}

  constexpr bool IsValid() const { return code_ >= 0 && code_ <= kLast; }
  std::string_view String() const;
  constexpr std::int32_t Int32() const { return static_cast<std::int32_t>(code_); }
  int Bytes() const;

  friend constexpr bool operator==(DataType, DataType) = default;

 private:
  static constexpr std::int64_t kLast = 14;
  std::int64_t code_ = 0;
};

// The catalogue codes by name.
namespace datatype {
inline constexpr DataType kNil{0};
inline constexpr DataType kInt8{1};
inline constexpr DataType kInt16{2};
inline constexpr DataType kInt32{3};
inline constexpr DataType kInt64{4};
inline constexpr DataType kUint8{5};
inline constexpr DataType kUint16{6};
inline constexpr DataType kUint32{7};
inline constexpr DataType kUint64{8};
inline constexpr DataType kString{9};
inline constexpr DataType kBoolean{10};
inline constexpr DataType kFloat32{11};
inline constexpr DataType kFloat64{12};
inline constexpr DataType kArray{13};
inline constexpr DataType kObject{14};
}  // namespace datatype

}  // namespace rfid_agent::protoutils
