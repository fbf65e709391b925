#pragma once

#include <google/protobuf/struct.pb.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "protoutils/thing_status.h"

// Conversion of the agent's native values into google.protobuf.Value.
//
// Supported kinds, decided in this order:
//   - nothing: std::nullptr_t, std::monostate, std::nullopt, an empty std::optional, a null
//     pointer, google::protobuf::NullValue -> null_value;
//   - std::shared_ptr to google.protobuf.Value: shared, not copied (ToValue only; see below);
//   - google.protobuf.Value, Struct, ListValue held by value or by any other pointer: copied (a
//     null pointer to a Struct or ListValue gives an empty one);
//   - texts: std::string, std::string_view, C strings and char arrays, ThingStatus;
//   - pointers (raw, std::shared_ptr, std::unique_ptr) to any other supported kind: followed once;
//     a pointer to a pointer does not compile;
//   - std::optional and std::variant: the value they hold;
//   - bool;
//   - every integer width, signed and unsigned (plain char and the character types are not
//     numbers here and do not compile; use a text or an explicit width);
//   - float and double (long double does not compile);
//   - records that declare their converted fields with a static Fields() (see Field below);
//   - maps (any range with key_type and mapped_type) with text, integer, boolean or floating
//     keys -> struct_value;
//   - any other range, including fixed-size arrays -> list_value, elements in order.
// Any other kind (complex numbers, enums, functions, channels, void pointers, ...) does not
// compile: unsupported kinds are programming errors and are caught at build time.
//
// Texts that are not valid UTF-8 are repaired (ValidUtf8), map keys too: the gateway would refuse
// the whole message otherwise.

namespace rfid_agent::protoutils {

// The result of ToValue. Const because it may be the caller's own shared Value.
using ValuePtr = std::shared_ptr<const google::protobuf::Value>;

// One converted field of a record: its declared name and the member it reads.
template <class Record, class Member>
struct FieldInfo {
  std::string_view name;
  Member Record::*member;
};

// Declares a converted field; the key in the structure is the name in lower case:
//   struct Tag {
//     std::uint64_t ThingId; std::string Name;
//     static constexpr auto Fields() {
//       return std::tuple{Field("ThingId", &Tag::ThingId), Field("Name", &Tag::Name)};
//     }
//   };
// Only the listed fields are converted, in the order listed; base classes are not flattened.
template <class Record, class Member>
constexpr FieldInfo<Record, Member> Field(std::string_view name, Member Record::*member) {
  return {name, member};
}

namespace detail {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;

template <class>
inline constexpr bool kUnsupported = false;

template <class T>
struct SharedPtrTraits : std::false_type {};
template <class T>
struct SharedPtrTraits<std::shared_ptr<T>> : std::true_type {
  using element = T;
};
template <class T>
struct UniquePtrTraits : std::false_type {};
template <class T, class D>
struct UniquePtrTraits<std::unique_ptr<T, D>> : std::true_type {
  using element = T;
};
template <class T>
struct OptionalTraits : std::false_type {};
template <class T>
struct OptionalTraits<std::optional<T>> : std::true_type {};
template <class T>
struct VariantTraits : std::false_type {};
template <class... Ts>
struct VariantTraits<std::variant<Ts...>> : std::true_type {};

// What a std::shared_ptr points to, without const; void for anything else.
template <class T>
struct PointeeOf {
  using type = void;
};
template <class T>
struct PointeeOf<std::shared_ptr<T>> {
  using type = std::remove_cv_t<T>;
};
template <class T>
using SharedPointee = typename PointeeOf<T>::type;
template <class T>
using RawPointee = std::remove_cv_t<std::remove_pointer_t<T>>;
template <class T>
using ArrayElement = std::remove_cv_t<std::remove_extent_t<T>>;

// clang-format off
template <class T>
concept SharedOrRawValuePtr = std::same_as<SharedPointee<T>, Value> ||
                              (std::is_pointer_v<T> && std::same_as<RawPointee<T>, Value>);

template <class T>
concept Nothing = std::same_as<T, std::nullptr_t> || std::same_as<T, std::monostate> ||
                  std::same_as<T, std::nullopt_t> || std::same_as<T, google::protobuf::NullValue>;

template <class T>
concept CString = std::is_pointer_v<T> && std::same_as<RawPointee<T>, char>;

template <class T>
concept CharArray = std::is_array_v<T> && std::same_as<ArrayElement<T>, char>;

template <class T>
concept TextLike = !std::is_pointer_v<T> && !std::is_array_v<T> &&
                   std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept PointerLike = (std::is_pointer_v<T> && !CString<T>) || SharedPtrTraits<T>::value ||
                      UniquePtrTraits<T>::value;

template <class T>
concept Integer = std::is_integral_v<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <class T>
concept Floating = std::same_as<T, float> || std::same_as<T, double>;

template <class T>
concept Record = requires { T::Fields(); };

template <class T>
concept MapLike = std::ranges::range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
concept TextKeyedMap =
    MapLike<T> && std::is_convertible_v<const typename T::key_type&, std::string_view>;
// clang-format on

// Non-template pieces, in to_value.cpp.
void SetNull(Value& out);
void SetBool(Value& out, bool value);
void SetNumber(Value& out, double value);
void SetText(Value& out, std::string_view text);
Struct& SetStruct(Value& out);
ListValue& SetList(Value& out);
std::string KeyText(std::string_view key);
std::string KeyText(bool key);
std::string KeyText(std::int64_t key);
std::string KeyText(std::uint64_t key);
std::string KeyText(double key);
std::string LowerName(std::string_view name);

template <class T>
void Fill(Value& out, const T& value);

template <class P>
void FillPointee(Value& out, const P& pointer) {
  using Pointee = std::remove_cv_t<std::remove_reference_t<decltype(*pointer)>>;
  static_assert(!PointerLike<Pointee>,
                "ToValue follows a pointer once; a pointer to a pointer is "
                "not supported");
  if (!pointer) {
    // A null Struct or ListValue still names its kind; anything else is nothing.
    if constexpr (std::is_same_v<Pointee, Struct>) {
      SetStruct(out);
    } else if constexpr (std::is_same_v<Pointee, ListValue>) {
      SetList(out);
    } else {
      SetNull(out);
    }
    return;
  }
  Fill(out, *pointer);
}

template <class K>
std::string MapKey(const K& key) {
  if constexpr (std::is_same_v<K, ThingStatus>) {
    return KeyText(std::string_view(key.String()));
  } else if constexpr (TextLike<K>) {
    return KeyText(std::string_view(key));
  } else if constexpr (std::is_same_v<K, bool>) {
    return KeyText(key);
  } else if constexpr (Integer<K> && std::is_signed_v<K>) {
    return KeyText(static_cast<std::int64_t>(key));
  } else if constexpr (Integer<K>) {
    return KeyText(static_cast<std::uint64_t>(key));
  } else if constexpr (Floating<K>) {
    return KeyText(static_cast<double>(key));
  } else {
    static_assert(kUnsupported<K>, "ToValue: map keys must be texts, integers, booleans or floats");
    return {};
  }
}

template <class T>
void Fill(Value& out, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (Nothing<U>) {
    SetNull(out);
  } else if constexpr (std::is_same_v<U, Value>) {
    out = value;
  } else if constexpr (std::is_same_v<U, Struct>) {
    SetStruct(out) = value;
  } else if constexpr (std::is_same_v<U, ListValue>) {
    SetList(out) = value;
  } else if constexpr (std::is_same_v<U, ThingStatus>) {
    SetText(out, value.String());
  } else if constexpr (CString<U>) {
    if (value == nullptr) {
      SetNull(out);
    } else {
      SetText(out, std::string_view(value));
    }
  } else if constexpr (CharArray<U>) {
    // Up to the first NUL, never past the array.
    const std::string_view whole(value, std::extent_v<U>);
    SetText(out, whole.substr(0, whole.find('\0')));
  } else if constexpr (TextLike<U>) {
    SetText(out, std::string_view(value));
  } else if constexpr (PointerLike<U>) {
    if constexpr (std::is_pointer_v<U> && (std::is_void_v<std::remove_pointer_t<U>> ||
                                           std::is_function_v<std::remove_pointer_t<U>>)) {
      static_assert(kUnsupported<U>, "ToValue: raw addresses and functions are not supported");
    } else {
      FillPointee(out, value);
    }
  } else if constexpr (OptionalTraits<U>::value) {
    if (value.has_value()) {
      Fill(out, *value);
    } else {
      SetNull(out);
    }
  } else if constexpr (VariantTraits<U>::value) {
    if (value.valueless_by_exception()) {
      SetNull(out);
    } else {
      std::visit([&out](const auto& held) { Fill(out, held); }, value);
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    SetBool(out, value);
  } else if constexpr (Integer<U>) {
    SetNumber(out, static_cast<double>(value));
  } else if constexpr (Floating<U>) {
    SetNumber(out, static_cast<double>(value));
  } else if constexpr (Record<U>) {
    Struct& fields = SetStruct(out);
    std::apply(
        [&](const auto&... field) {
          (Fill((*fields.mutable_fields())[LowerName(field.name)], value.*(field.member)), ...);
        },
        U::Fields());
  } else if constexpr (MapLike<U>) {
    Struct& fields = SetStruct(out);
    for (const auto& [key, item] : value) {
      Fill((*fields.mutable_fields())[MapKey(key)], item);
    }
  } else if constexpr (std::ranges::range<const U>) {
    ListValue& list = SetList(out);
    for (const auto& item : value) {
      Fill(*list.add_values(), item);
    }
  } else {
    static_assert(kUnsupported<U>, "ToValue: this kind of value cannot be converted");
  }
}

}  // namespace detail

// Converts a native value. A shared Value comes back itself; every other protocol value is
// copied. A null shared or raw pointer to a Value gives no value (nullptr), which leaves the
// receiving field unset. Inside lists, maps and records protocol values are copied, as a
// protobuf message owns its fields.
template <class T>
ValuePtr ToValue(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<detail::SharedPointee<U>, google::protobuf::Value>) {
    return value;
  } else if constexpr (std::is_pointer_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>,
                                      google::protobuf::Value>) {
    if (value == nullptr) return nullptr;
    return std::make_shared<const google::protobuf::Value>(*value);
  } else {
    auto result = std::make_shared<google::protobuf::Value>();
    detail::Fill(*result, value);
    return result;
  }
}

// Writes what ToValue(value) gives into out, copying where ToValue would share. Returns false,
// leaving out untouched, when the conversion gives no value.
template <class T>
bool ToValueInto(google::protobuf::Value& out, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::SharedOrRawValuePtr<U>) {
    if (value == nullptr) return false;
    out = *value;
    return true;
  } else {
    detail::Fill(out, value);
    return true;
  }
}

}  // namespace rfid_agent::protoutils
