/*
 * Checks the conversion of C++ values into protobuf Values, and the UTF-8 repair that goes with
 * it. Most conversions sit in one table: Cases pairs a converted value with the JSON it should
 * equal, and a single test parses that JSON and compares the two messages. What JSON cannot show
 * has tests of its own: the number kind, whether a result is shared or copied, and the null
 * pointer that stands for no value at all.
 */
#include "protoutils/to_value.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protoutils/equal.h"
#include "protoutils/text.h"

namespace rfid_agent::protoutils {
namespace {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;

// Bad JSON is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then goes on with whatever was parsed, so one wrong table entry can fail
// twice: here and in the comparison.
Value FromJson(const std::string& json) {
  Value value;
  const auto status = google::protobuf::util::JsonStringToMessage(json, &value);
  EXPECT_TRUE(status.ok()) << json << ": " << status.ToString();
  return value;
}

// Used for failure messages only, which is why the status of the conversion is dropped.
std::string ToJson(const Value& value) {
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(value, &json);
  return json;
}

// A record converts through its Fields(): the declared name is the key, and the expected JSON
// shows it in lower case, so "ThingId" becomes "thingid".
struct Tag {
  std::uint64_t ThingId = 7;
  std::string Name = "x";
  int hidden = 3;  // not declared below, so not converted

  static constexpr auto Fields() {
    return std::tuple{Field("ThingId", &Tag::ThingId), Field("Name", &Tag::Name)};
  }
};

// Nests a record and a list, and leaves Note empty to show that an empty optional keeps its key
// with a null value instead of being left out.
struct Reading {
  Tag Source;
  std::vector<double> Levels{1.5, -2};
  std::optional<std::string> Note;

  static constexpr auto Fields() {
    return std::tuple{Field("Source", &Reading::Source), Field("Levels", &Reading::Levels),
                      Field("Note", &Reading::Note)};
  }
};

struct Case {
  std::string name;
  ValuePtr actual;
  std::string expected_json;
};

// Builds the table. The locals die on return, so the entries made from them must hold copies. Null
// inputs differ by type: a null int pointer or C string gives null, a null shared Struct gives {}
// and a null shared ListValue gives []. A null pointer to Value is tested elsewhere when it stands
// alone, because it gives no Value to compare; inside a list it becomes null.
std::vector<Case> Cases() {
  const int forty_two = 42;
  const char buffer[8] = "ab";  // shorter than the array: ends at the first NUL
  const char* no_text = nullptr;
  const int numbers[2] = {4, 5};
  const int* no_number = nullptr;
  Value text_value;
  text_value.set_string_value("kept");
  Struct one_field;
  (*one_field.mutable_fields())["a"].set_number_value(1);
  ListValue two_items;
  two_items.add_values()->set_bool_value(true);
  two_items.add_values()->set_string_value("b");
  using Mixed = std::variant<std::monostate, int, std::string, bool>;

  // Numbers are held as double, so 9007199254740993, which is 2^53 + 1, has no exact form and
  // rounds to 9007199254740992. Map keys must be text in a Struct: 1 becomes "1", true becomes
  // "true" and 1.5 becomes "1.5".
  return {
      {"nullptr", ToValue(nullptr), "null"},
      {"monostate", ToValue(std::monostate{}), "null"},
      {"empty optional", ToValue(std::optional<int>{}), "null"},
      {"protobuf NullValue", ToValue(google::protobuf::NULL_VALUE), "null"},
      {"true", ToValue(true), "true"},
      {"false", ToValue(false), "false"},
      {"int8", ToValue(std::int8_t{-8}), "-8"},
      {"int16", ToValue(std::int16_t{-1600}), "-1600"},
      {"int32", ToValue(std::int32_t{-320000}), "-320000"},
      {"int64", ToValue(std::int64_t{-5}), "-5"},
      {"long long", ToValue(-7LL), "-7"},
      {"int64 above 2^53 rounds", ToValue(std::int64_t{9007199254740993}), "9007199254740992"},
      {"uint8", ToValue(std::uint8_t{200}), "200"},
      {"uint16", ToValue(std::uint16_t{65535}), "65535"},
      {"uint32", ToValue(std::uint32_t{4000000000}), "4000000000"},
      {"uint64 max", ToValue(std::numeric_limits<std::uint64_t>::max()), "1.8446744073709552e19"},
      {"size_t", ToValue(std::size_t{12}), "12"},
      {"float widened", ToValue(1.5F), "1.5"},
      {"double", ToValue(0.1), "0.1"},
      {"literal", ToValue("text"), R"("text")"},
      {"std::string", ToValue(std::string("text")), R"("text")"},
      {"string_view", ToValue(std::string_view("view")), R"("view")"},
      {"char array", ToValue(buffer), R"("ab")"},
      {"null C string", ToValue(no_text), "null"},
      {"invalid UTF-8 repaired",
       ToValue(std::string("a\xFF"
                           "b")),
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"thing status", ToValue(ThingStatus("online")), R"("online")"},
      {"byte list", ToValue(std::vector<std::uint8_t>{1, 2}), "[1,2]"},
      {"empty list", ToValue(std::vector<int>{}), "[]"},
      {"std::array", ToValue(std::array<int, 3>{3, 2, 1}), "[3,2,1]"},
      {"C array", ToValue(numbers), "[4,5]"},
      {"std::list of texts", ToValue(std::list<std::string>{"a", "b"}), R"(["a","b"])"},
      {"std::set", ToValue(std::set<int>{2, 1}), "[1,2]"},
      {"vector<bool>", ToValue(std::vector<bool>{true, false}), "[true,false]"},
      {"list with empty elements", ToValue(std::vector<std::optional<int>>{std::nullopt, 1}),
       "[null,1]"},
      {"mixed list", ToValue(std::vector<Mixed>{{}, 1, std::string("s"), true}),
       R"([null,1,"s",true])"},
      {"nested lists", ToValue(std::vector<std::vector<int>>{{1}, {}}), "[[1],[]]"},
      {"map with integer keys", ToValue(std::map<int, Mixed>{{1, std::string("a")}, {2, true}}),
       R"({"1":"a","2":true})"},
      {"map with negative keys", ToValue(std::map<std::int64_t, int>{{-1, 1}}), R"({"-1":1})"},
      {"map with boolean keys", ToValue(std::map<bool, int>{{true, 1}, {false, 0}}),
       R"({"true":1,"false":0})"},
      {"map with float keys", ToValue(std::map<double, int>{{1.5, 1}}), R"({"1.5":1})"},
      {"map with text keys",
       ToValue(std::unordered_map<std::string, std::vector<std::string>>{{"tags", {"a"}}}),
       R"({"tags":["a"]})"},
      {"empty map", ToValue(std::map<std::string, int>{}), "{}"},
      {"record", ToValue(Tag{}), R"({"thingid":7,"name":"x"})"},
      {"nested record", ToValue(Reading{}),
       R"({"source":{"thingid":7,"name":"x"},"levels":[1.5,-2],"note":null})"},
      {"raw pointer followed once", ToValue(&forty_two), "42"},
      {"null raw pointer", ToValue(no_number), "null"},
      {"shared pointer followed once", ToValue(std::make_shared<std::string>("s")), R"("s")"},
      {"unique pointer followed once", ToValue(std::make_unique<int>(3)), "3"},
      {"pointer to record", ToValue(std::make_shared<Tag>()), R"({"thingid":7,"name":"x"})"},
      {"Value copied", ToValue(text_value), R"("kept")"},
      {"Struct copied", ToValue(one_field), R"({"a":1})"},
      {"ListValue copied", ToValue(two_items), R"([true,"b"])"},
      {"shared Struct copied", ToValue(std::make_shared<Struct>(one_field)), R"({"a":1})"},
      {"shared ListValue copied", ToValue(std::make_shared<const ListValue>(two_items)),
       R"([true,"b"])"},
      {"null shared Struct", ToValue(std::shared_ptr<Struct>()), "{}"},
      {"null shared ListValue", ToValue(std::shared_ptr<ListValue>()), "[]"},
      {"protocol values inside a list",
       ToValue(std::vector<std::shared_ptr<Value>>{std::make_shared<Value>(text_value), nullptr}),
       R"(["kept",null])"},
  };
}

TEST(ToValueTest, ConvertsEverySupportedKind) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Stops the whole test, not just this case, because the pointer is dereferenced below.
    ASSERT_NE(c.actual, nullptr);
    const Value expected = FromJson(c.expected_json);
    // Messages are compared, not their JSON text, since the order of a protobuf map's entries is
    // not defined.
    EXPECT_TRUE(Equal(*c.actual, expected))
        << "got " << ToJson(*c.actual) << ", want " << c.expected_json;
  }
}

TEST(ToValueTest, IntegerKindsGiveNumbersNotOtherKinds) {
  // JSON cannot tell number kinds apart; check the kind itself for a few.
  EXPECT_EQ(ToValue(std::uint8_t{200})->kind_case(), Value::kNumberValue);
  // 2^64 - 1 does not fit a double; both the converted number and this literal round to 2^64, so
  // they are equal.
  EXPECT_EQ(ToValue(std::numeric_limits<std::uint64_t>::max())->number_value(),
            18446744073709551615.0);
  // A nonzero result proves the kind as well: number_value() returns 0 when another kind is set.
  EXPECT_EQ(ToValue(std::int64_t{-5})->number_value(), -5.0);
  EXPECT_EQ(ToValue(nullptr)->kind_case(), Value::kNullValue);
}

// A shared Value passes through without a copy, so the result and the argument are one object and
// a later change to it shows in both.
TEST(ToValueTest, SharedValueIsReturnedItself) {
  auto value = std::make_shared<Value>();
  value->set_string_value("v");
  EXPECT_EQ(ToValue(value).get(), value.get());
  EXPECT_EQ(ToValue(std::shared_ptr<const Value>(value)).get(), value.get());
}

// An empty pointer to Value gives a null result, not a Value holding null, so callers have to
// check before they dereference it. ToValueInto has no pointer to return and reports the same case
// with false.
TEST(ToValueTest, EmptyValueReferenceGivesNoValue) {
  EXPECT_EQ(ToValue(std::shared_ptr<Value>()), nullptr);
  const Value* none = nullptr;
  EXPECT_EQ(ToValue(none), nullptr);

  Value target;
  // Set to true because an unset or cleared Value also reads as false; only true proves that
  // nothing was written.
  target.set_bool_value(true);
  EXPECT_FALSE(ToValueInto(target, std::shared_ptr<const Value>()));
  EXPECT_TRUE(target.bool_value()) << "the target is left untouched";
}

// Nothing tells how long the object behind a raw pointer lives, so the result has to be a new
// object with the same content.
TEST(ToValueTest, RawValuePointerIsCopied) {
  Value value;
  value.set_number_value(3);
  const ValuePtr result = ToValue(&value);
  ASSERT_NE(result, nullptr);
  EXPECT_NE(result.get(), &value);
  EXPECT_EQ(result->number_value(), 3);
}

TEST(ToValueTest, ToValueIntoMatchesToValue) {
  const std::map<std::string, int> entries{{"a", 1}};
  Value into;
  ASSERT_TRUE(ToValueInto(into, entries));
  EXPECT_TRUE(Equal(into, *ToValue(entries)));

  // The same target is used again: the text must replace the struct left by the first call. Here
  // the content of the shared Value is copied into the target, where ToValue would hand back the
  // pointer.
  auto shared = std::make_shared<Value>();
  shared->set_string_value("s");
  ASSERT_TRUE(ToValueInto(into, shared));
  EXPECT_EQ(into.string_value(), "s");
}

// Bytes that belong to no well-formed sequence are replaced one by one, not once per broken
// sequence: the four bytes F4 90 80 80 give four replacement characters, and the two left of a cut
// three-byte character give two. The text can grow, as one bad byte turns into three.
TEST(ValidUtf8Test, RepairsOnlyMalformedSequences) {
  struct Utf8Case {
    std::string input;
    std::string expected;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // The literal after \xFF is split because b is a hex digit and would be read as part of the
  // escape. The NUL case passes its length, as the string would otherwise end after "a".
  const Utf8Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // two-byte
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},            // three-byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},    // four-byte
      {"a\xFF"
       "b",
       "a" + r + "b"},                                   // stray byte
      {"\xC0\x80", r + r},                               // overlong
      {"\xED\xA0\x80", r + r + r},                       // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},               // above U+10FFFF
      {"x\xE2\x82", "x" + r + r},                        // truncated at the end
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is valid
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(ValidUtf8(c.input), c.expected);
  }
}

}  // namespace
}  // namespace rfid_agent::protoutils
