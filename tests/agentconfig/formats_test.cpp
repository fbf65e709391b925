/*
 * Feeds small configuration texts to ParseConfig in each supported format and checks the flat map
 * of lower-case, dotted keys that comes back. Two tests go further and run whole files through a
 * configurator, covering the file lookup, the finished record and the wrapping of parse errors.
 * The texts in SameContent are shared: one test confirms that each supported extension has one,
 * and the next loads them all and compares the results. The remaining tests pin down what is
 * particular to a format, such as escapes, comments, sections and nesting depth, and keep setting
 * values out of error messages.
 */
#include "agentconfig/formats.h"

#include <gtest/gtest.h>

#include "agentconfig/configurator.h"
#include "agentconfig/format_parsers.h"
#include "agentconfig/test_support.h"

namespace rfid_agent::agentconfig {
namespace {

using testing::FakeEnvironment;
using testing::TempDir;

// Placed inside broken input below. Its opening characters are what the test searches for in the
// messages, so they must not occur in ordinary error wording.
constexpr const char* kSecret = "S3cr3tTokenValue";

// The same settings in each of the eleven formats.
const std::map<std::string, std::string>& SameContent() {
  // Built once, on first use, and then shared by the tests that read it.
  static const std::map<std::string, std::string> files = [] {
    const std::string json = R"({
  "id": "agent-1",
  "token": "tok-Secret",
  "gateway": "10.0.0.5:9090",
  "debug": true,
  "controller-id": "ctl-7",
  "controller-secret": "ctl-Secret"
})";
    const std::string toml =
        "# agent\nid = \"agent-1\"\ntoken = 'tok-Secret'\ngateway = \"10.0.0.5:9090\"\n"
        "debug = true\ncontroller-id = \"ctl-7\"\ncontroller-secret = \"ctl-Secret\"\n";
    const std::string yaml =
        "# agent\nid: agent-1\ntoken: \"tok-Secret\"\ngateway: 10.0.0.5:9090\ndebug: true\n"
        "controller-id: ctl-7\ncontroller-secret: 'ctl-Secret'\n";
    // Uses the three separators a properties file allows: '=', ':' and a blank. The last value
    // ends its line with a backslash, so the next line is joined without its indentation: "ctl-"
    // and "Secret" give "ctl-Secret".
    const std::string properties =
        "# agent\n! also a comment\nid=agent-1\ntoken: tok-Secret\ngateway 10.0.0.5:9090\n"
        "debug = true\ncontroller-id=ctl-7\ncontroller-secret=ctl-\\\n    Secret\n";
    // Covers the three comment styles, one of them spanning two lines, and a key written in
    // quotes.
    const std::string hcl =
        "# agent\nid = \"agent-1\"\ntoken = \"tok-Secret\" // the token\n"
        "gateway = \"10.0.0.5:9090\"\n/* debug\n on */\ndebug = true\n"
        "controller-id = \"ctl-7\"\n\"controller-secret\" = \"ctl-Secret\"\n";
    // Names are in upper case here but must end up under the same lower-case keys. The "export"
    // word and the comment after the gateway must not reach the record.
    const std::string dotenv =
        "# agent\nID=agent-1\nexport TOKEN=\"tok-Secret\"\nGATEWAY=10.0.0.5:9090 # gateway\n"
        "DEBUG=true\nCONTROLLER-ID='ctl-7'\nCONTROLLER-SECRET=ctl-Secret\n";
    // The id under [other] is stored as "other.id", so it must not replace the "agent-1" read
    // before the section.
    const std::string ini =
        "; agent\nid = agent-1\ntoken = \"tok-Secret\"\ngateway: 10.0.0.5:9090\ndebug = true\n"
        "controller-id = ctl-7 ; controller\ncontroller-secret = ctl-Secret\n[other]\nid = x\n";
    // Aliases such as yaml and yml share one text, so a difference between them can only come from
    // how the extension is handled.
    return std::map<std::string, std::string>{{"json", json},
                                              {"toml", toml},
                                              {"yaml", yaml},
                                              {"yml", yaml},
                                              {"properties", properties},
                                              {"props", properties},
                                              {"prop", properties},
                                              {"hcl", hcl},
                                              {"dotenv", dotenv},
                                              {"env", dotenv},
                                              {"ini", ini}};
  }();
  return files;
}

// A newly supported extension without a text is reported here by name, whereas the at() call in
// the next test would throw.
TEST(FormatsTest, EveryExtensionHasContent) {
  for (const auto& extension : SupportedExtensions()) {
    EXPECT_TRUE(SameContent().contains(extension)) << extension;
  }
}

// No text sets a type, so the expected "tavu.rfid" can only come from the default set on the
// loader. The other fields must come from the file.
TEST(FormatsTest, EveryFormatGivesTheSameRecord) {
  common::Config want;
  want.Id = "agent-1";
  want.Type = "tavu.rfid";
  want.Token = "tok-Secret";
  want.Gateway = "10.0.0.5:9090";
  want.Debug = true;
  want.ControllerId = "ctl-7";
  want.ControllerSecret = "ctl-Secret";

  for (const auto& extension : SupportedExtensions()) {
    // A new directory for each extension leaves just one candidate file for the loader to find.
    TempDir dir;
    dir.Write("agent." + extension, SameContent().at(extension));
    configurator loader = NewConfigurator(FakeEnvironment({}));
    loader.Settings().SetDefault("type", SettingValue::FromText("tavu.rfid"));
    // No agent.conf exists. The loader has to find the file with the same base name and a
    // supported extension, which the ConfigFileUsed check then confirms. A false result means no
    // error.
    ASSERT_FALSE(loader.LoadConfigFile(dir.Str() + "/agent.conf")) << extension;
    EXPECT_EQ(loader.Settings().ConfigFileUsed(), dir.Str() + "/agent." + extension);
    const auto config = loader.AgentConfig();
    ASSERT_TRUE(config.ok()) << extension << ": " << config.error().Message();
    EXPECT_EQ(*config, want) << extension;
  }
}

// Parse errors may end up in logs, so they must not quote the text they failed on. Each case
// breaks the syntax at or near the secret, where a parser is most likely to cite its input.
TEST(FormatsTest, ParseErrorsNeverCarryAValue) {
  const std::string secret = kSecret;
  // The long run of nines is a value too: it does not fit a 64-bit integer, and a range error
  // could repeat its digits.
  const std::pair<std::string, std::string> cases[] = {
      {"json", "{\"id\": \"a\", \"token\": \"" + secret},
      {"json", "{\"token\": " + secret + "}"},
      {"json", "{\"token\": \"" + secret + "\" \"id\": 1}"},
      {"toml", "token = " + secret + "\n"},
      {"toml", "token = 123" + secret + "\n"},
      {"toml", "token = \"" + secret + "\n"},
      {"toml", "token = 99999999999999999999999999\n"},
      {"yaml", "token: \"" + secret + "\" " + secret + "\n"},
      {"yaml", "token: \"\\u" + secret + "\"\n"},
      {"yaml", "id: *" + secret + "\n"},
      {"yaml", "token: [" + secret + "\n"},
      {"yaml", "token: " + secret + "\n  - x: [\n"},
      {"properties", "token=\\u12" + secret + "\n"},
      {"hcl", "token = " + secret + "\n"},
      {"hcl", "token = \"" + secret + "\n"},
      {"hcl", secret + "\n"},
      {"dotenv", secret + "\n"},
      {"dotenv", "TOKEN=\"" + secret + "\n"},
      {"dotenv", "TOKEN='" + secret + "' " + secret + "\n"},
      {"ini", secret + "\n"},
      {"ini", "[" + secret + "\n"},
  };
  for (const auto& [extension, text] : cases) {
    const auto parsed = ParseConfig(extension, text);
    ASSERT_FALSE(parsed.ok()) << extension << ": " << text;
    const std::string message = parsed.error().Message();
    EXPECT_FALSE(message.empty());
    // Searching for a short prefix also catches a message that quotes only a shortened piece of
    // the secret.
    EXPECT_EQ(message.find("S3c"), std::string::npos) << extension << ": " << message;
    EXPECT_EQ(message.find("999999"), std::string::npos) << extension << ": " << message;
  }
}

TEST(FormatsTest, ParseErrorIsPrefixedWhenLoading) {
  TempDir dir;
  // The text stops where a value is due, so the file is found and read but cannot be parsed.
  dir.Write("agent.json", "{\"token\": ");
  configurator loader = NewConfigurator(FakeEnvironment({}));
  loader.Settings().SetDefault("type", SettingValue::FromText("tavu.rfid"));
  const auto error = loader.LoadConfigFile(dir.Str() + "/agent.json");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error.Message().starts_with("While parsing config: ")) << error.Message();
}

// A nested table leaves two kinds of entry: its own key, marked Composite, and one entry for each
// member under a dotted key. So "agent" with member "ID" gives "agent" and "agent.id". A list is a
// single Composite entry.
TEST(FormatsTest, NestedTablesAndListsAreCompositeEntries) {
  const auto json = ParseConfig("json", R"({"agent": {"ID": "x", "n": 2.5}, "list": [1, 2]})");
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->at("agent").kind, SettingValue::Kind::Composite);
  EXPECT_EQ(json->at("agent.id"), SettingValue::FromText("x"));
  // Numbers keep their kind next to their text, so 2.5 is stored as Float with "2.5".
  EXPECT_EQ(json->at("agent.n"), (SettingValue{SettingValue::Kind::Float, "2.5"}));
  EXPECT_EQ(json->at("list").kind, SettingValue::Kind::Composite);

  const auto toml = ParseConfig("toml", "n = 42\n[agent]\nid = \"x\"\n");
  ASSERT_TRUE(toml.ok());
  EXPECT_EQ(toml->at("n"), (SettingValue{SettingValue::Kind::Integer, "42"}));
  EXPECT_EQ(toml->at("agent.id"), SettingValue::FromText("x"));

  // The list runs over a line break, which must not end the attribute. The hexadecimal 0x10 is
  // stored as decimal text, "16".
  const auto hcl =
      ParseConfig("hcl", "agent \"x\" {\n  id = \"y\"\n}\nports = [1, 2,\n 3]\nn = 0x10\n");
  ASSERT_TRUE(hcl.ok()) << hcl.error().Message();
  EXPECT_EQ(hcl->at("agent").kind, SettingValue::Kind::Composite);
  EXPECT_EQ(hcl->at("ports").kind, SettingValue::Kind::Composite);
  EXPECT_EQ(hcl->at("n"), (SettingValue{SettingValue::Kind::Integer, "16"}));
}

// A parser that recursed once for each level without a limit could exhaust the stack on such
// input. JSON is expected to accept the depth, HCL to refuse it.
TEST(FormatsTest, DeepNestingIsAnErrorOrIgnoredNotACrash) {
  const std::string deep_list = std::string(100000, '[') + std::string(100000, ']');
  const auto list = ParseConfig("json", "{\"a\": " + deep_list + "}");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->at("a").kind, SettingValue::Kind::Composite);
  std::string nested = "{}";
  // Wraps the object 5000 times, giving {"a": {"a": ... }}. One entry for each level would make
  // about 5000 keys, so a size under 100 shows that flattening stops early.
  for (int i = 0; i < 5000; ++i)
    nested = "{\"a\": " + nested + "}";
  const auto parsed = ParseConfig("json", nested);
  ASSERT_TRUE(parsed.ok());
  EXPECT_LT(parsed->size(), 100u);
  const std::string deep_hcl = "a = " + std::string(1000, '[') + std::string(1000, ']') + "\n";
  EXPECT_FALSE(ParseConfig("hcl", deep_hcl).ok());
}

// Plain YAML scalars are not converted: 0123 keeps its leading zero, as an identifier must, and
// yes stays text instead of becoming a boolean. A key without a value is present with kind Null,
// which differs from an absent key.
TEST(FormatsTest, YamlKeepsPlainTextAsWritten) {
  const auto yaml = ParseConfig("yaml", "id: 0123\ndebug: yes\nempty:\n");
  ASSERT_TRUE(yaml.ok());
  EXPECT_EQ(yaml->at("id"), SettingValue::FromText("0123"));
  EXPECT_EQ(yaml->at("debug"), SettingValue::FromText("yes"));
  EXPECT_EQ(yaml->at("empty").kind, SettingValue::Kind::Null);
}

TEST(FormatsTest, PropertiesEscapesAndContinuations) {
  const auto parsed =
      ParseConfig("properties", "a\\ key = one\\ttwo\r\nb=\\u00e9\\\n   tail\n  # comment\nc\n");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->at("a key").text, "one\ttwo");
  EXPECT_EQ(parsed->at("b").text, "\xC3\xA9tail");
  EXPECT_EQ(parsed->at("c").text, "");
}

// Variables are not expanded, and a '#' starts a comment only after a blank, so p$HOME#x is kept
// whole. Double quotes turn \n into a line feed and may span lines, while single quotes keep the
// backslash. The line holding only blanks is skipped.
TEST(FormatsTest, DotenvValuesAreLiteral) {
  const auto parsed = ParseConfig("env",
                                  "A=p$HOME#x\nB=\"line\\none\"  # c\nC='$raw \\n'\n"
                                  "D=\"two\nlines\"\nE: spaced\n  \n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(parsed->at("a").text, "p$HOME#x");
  EXPECT_EQ(parsed->at("b").text, "line\none");
  EXPECT_EQ(parsed->at("c").text, "$raw \\n");
  EXPECT_EQ(parsed->at("d").text, "two\nlines");
  EXPECT_EQ(parsed->at("e").text, "spaced");
}

// A section name becomes a lower-case prefix, so [Reader] gives "reader.id". [DEFAULT] leads back
// to the top level, which is why the token has no prefix. The semicolon inside the quotes is kept;
// the one after them starts a comment.
TEST(FormatsTest, IniSectionsAndDefaults) {
  const auto parsed =
      ParseConfig("ini", "id = top\n[Reader]\nid = nested\n[DEFAULT]\ntoken = 'a;b' ; c\n");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->at("id").text, "top");
  EXPECT_EQ(parsed->at("reader.id").text, "nested");
  EXPECT_EQ(parsed->at("token").text, "a;b");
}

// A single quoted character, such as an expected sign, stays readable; "abc" is already replaced
// by dots. A quote that is not closed is redacted up to the end of the text.
TEST(FormatsTest, RedactionKeepsShortQuotesOnly) {
  EXPECT_EQ(formats::RedactQuoted("expected '=', saw 'x'"), "expected '=', saw 'x'");
  EXPECT_EQ(formats::RedactQuoted("'abc' could not be interpreted"),
            "'...' could not be interpreted");
  EXPECT_EQ(formats::RedactQuoted("unterminated \"abcdef"), "unterminated \"...");
}

TEST(FormatsTest, EmptyFilesHoldNoKeys) {
  for (const std::string extension : {"toml", "yaml", "properties", "hcl", "env", "ini"}) {
    const auto parsed = ParseConfig(extension, "");
    ASSERT_TRUE(parsed.ok()) << extension;
    EXPECT_TRUE(parsed->empty()) << extension;
  }
  // JSON needs a value even in the smallest document, so empty input is an error there. A list at
  // the top has no keys to store and is refused in both formats.
  EXPECT_FALSE(ParseConfig("json", "").ok());
  EXPECT_FALSE(ParseConfig("json", "[1]").ok());
  EXPECT_FALSE(ParseConfig("yaml", "- a\n").ok());
}

}  // namespace
}  // namespace rfid_agent::agentconfig
