#include "protoutils/equal.h"

#include <google/protobuf/util/message_differencer.h>

namespace rfid_agent::protoutils {
namespace {

using google::protobuf::util::MessageDifferencer;

class IgnoreUnknownFields final : public MessageDifferencer::IgnoreCriteria {
 public:
  bool IsIgnored(const google::protobuf::Message&, const google::protobuf::Message&,
                 const google::protobuf::FieldDescriptor*,
                 const std::vector<MessageDifferencer::SpecificField>&) override {
    return false;
  }
  bool IsUnknownFieldIgnored(const google::protobuf::Message&, const google::protobuf::Message&,
                             const MessageDifferencer::SpecificField&,
                             const std::vector<MessageDifferencer::SpecificField>&) override {
    return true;
  }
};

}  // namespace

bool Equal(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  if (&a == &b) return true;
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  // The default differencer compares present fields exactly, treats map fields (Struct) as
  // maps and repeated fields as ordered lists; doubles compare with ==.
  MessageDifferencer differencer;
  differencer.AddIgnoreCriteria(new IgnoreUnknownFields());  // the differencer takes ownership
  return differencer.Compare(a, b);
}

bool Equal(const google::protobuf::Message* a, const google::protobuf::Message* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return Equal(*a, *b);
}

}  // namespace rfid_agent::protoutils
