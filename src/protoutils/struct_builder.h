#pragma once

#include <google/protobuf/struct.pb.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "protoutils/to_value.h"

namespace rfid_agent::protoutils {

// A new structure with an empty field map.
std::shared_ptr<google::protobuf::Struct> NewStruct();

// Builds a google.protobuf.Struct; every operation returns the builder so calls chain:
//   auto s = StructBuilder().AddKeyValue("tx", 20).AddKeyValue("rx", 18).Get();
// The builder owns the structure until Get hands it out; after that both share it. Used by one
// task at a time.
class StructBuilder {
 public:
  StructBuilder();

  // Sets field key to ToValue(value), replacing an earlier value under the same key.
  template <class T>
  StructBuilder& AddKeyValue(std::string_view key, const T& value) {
    detail::Fill(field(key), value);
    return *this;
  }

  // Sets field key to a list of ToValue of each value, in order; no values give an empty list.
  template <class... Ts>
  StructBuilder& AddKeyMultiValue(std::string_view key, const Ts&... values) {
    google::protobuf::ListValue& list = detail::SetList(field(key));
    (detail::Fill(*list.add_values(), values), ...);
    return *this;
  }

  // Sets one field per entry of a map with text keys.
  template <detail::TextKeyedMap Map>
  StructBuilder& AddMap(const Map& entries) {
    for (const auto& [key, value] : entries)
      AddKeyValue(key, value);
    return *this;
  }

  // The structure itself, not a copy.
  std::shared_ptr<google::protobuf::Struct> Get() const { return s_; }

  // The structure's standard binary encoding.
  common::Result<std::string> MarshalProto() const;
  // The structure in protobuf's JSON mapping with its default options: one object, no
  // indentation. Fails with the runtime's error.
  common::Result<std::string> MarshalJson() const;

 private:
  google::protobuf::Value& field(std::string_view key);

  std::shared_ptr<google::protobuf::Struct> s_;
};

}  // namespace rfid_agent::protoutils
