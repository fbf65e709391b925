/*
 * Checks how a SettingsStore picks the value of a key when a flag, the environment, a
 * configuration file and a default may each supply one. Each test builds its own store on a
 * FakeEnvironment, so the variables of the test process play no part, and files live in a TempDir.
 * The environment layer works only after AutomaticEnv, and only for keys another layer has made
 * known. Several tests therefore differ just in which setup calls they make and in what order.
 */
#include "agentconfig/settings_store.h"

#include <gtest/gtest.h>

#include "agentconfig/test_support.h"

namespace rfid_agent::agentconfig {
namespace {

using testing::FakeEnvironment;
using testing::TempDir;

// A store as the program sets it up, with one flag "gateway" and the file layer read from a
// JSON file written into dir.
struct Layers {
  std::optional<std::string> flag;  // given on the command line
  std::optional<std::string> env;
  std::optional<std::string> file;
  std::optional<std::string> default_value;
};

// Fills only the layers that are given. The flag is bound in each case, as a program declares its
// flags whether or not they are used, and this alone makes "gateway" a known key.
SettingsStore StoreWith(const Layers& layers, const TempDir& dir) {
  std::map<std::string, std::string> env;
  if (layers.env) env["RFID_GATEWAY"] = *layers.env;
  SettingsStore store(FakeEnvironment(env));
  store.SetEnvPrefix("rfid");
  store.AutomaticEnv();
  FlagBinding flag;
  flag.default_value = SettingValue::FromText("");
  // The changed mark, not the value, tells a given flag from an unused one. That is how a flag
  // given as empty text can still win.
  flag.changed = layers.flag.has_value();
  flag.value = layers.flag ? SettingValue::FromText(*layers.flag) : flag.default_value;
  store.BindFlag("gateway", flag);
  if (layers.default_value)
    store.SetDefault("gateway", SettingValue::FromText(*layers.default_value));
  if (layers.file) {
    dir.Write("config.json", "{\"gateway\": \"" + *layers.file + "\"}");
    store.AddConfigPath(dir.Str());
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a store cannot do.
    EXPECT_FALSE(store.ReadInConfig());
  }
  return store;
}

TEST(SettingsStoreTest, SourcesTakePrecedenceInOrder) {
  struct Case {
    const char* name;
    Layers layers;
    std::string want;
  };
  // The layers are listed as flag, environment, file, default. An empty variable counts as unset,
  // so that case falls through to "file", while an empty flag that was given hides all layers
  // below it.
  const Case cases[] = {
      {"flag default only", {}, ""},
      {"default over flag default", {{}, {}, {}, "default"}, "default"},
      {"file over default", {{}, {}, "file", "default"}, "file"},
      {"environment over file", {{}, "env", "file", "default"}, "env"},
      {"given flag over environment", {"flag", "env", "file", "default"}, "flag"},
      {"empty environment is unset", {{}, "", "file", "default"}, "file"},
      {"given empty flag still wins", {"", "env", "file", "default"}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const SettingsStore store = StoreWith(c.layers, dir);
    EXPECT_EQ(store.GetString("gateway"), c.want) << c.name;
  }
}

TEST(SettingsStoreTest, EnvironmentNameKeepsHyphensAndUsesUpperCase) {
  SettingsStore store(FakeEnvironment({{"RFID_CONFIG-FILE", "/etc/agent.json"}}));
  store.SetEnvPrefix("rfid");
  store.AutomaticEnv();
  // An empty binding is enough to make the key known, without which the variable would not be
  // read.
  store.BindFlag("config-file", {});
  EXPECT_EQ(store.EnvVarName("config-file"), "RFID_CONFIG-FILE");
  EXPECT_EQ(store.GetString("config-file"), "/etc/agent.json");
}

// A shell cannot assign a variable with a hyphen in its name, so the underscore form is accepted
// as a second choice. The hyphen form is tried first and passes on to the other when it is unset
// or empty.
TEST(SettingsStoreTest, HyphenatedKeysAlsoReadTheUnderscoreName) {
  struct Case {
    const char* name;
    std::string key;
    std::map<std::string, std::string> env;
    bool in_file;  // the configuration file names the key
    std::optional<std::string> want;
  };
  // "config-file" is known in each case through its flag, so with no usable variable it yields the
  // flag's empty default. The controller keys are known only when the file names them; otherwise
  // the expected result is no value at all, even with a variable set.
  const Case cases[] = {
      {"hyphens", "config-file", {{"RFID_CONFIG-FILE", "h"}}, false, "h"},
      {"underscores", "config-file", {{"RFID_CONFIG_FILE", "u"}}, false, "u"},
      {"both: hyphens win",
       "config-file",
       {{"RFID_CONFIG-FILE", "h"}, {"RFID_CONFIG_FILE", "u"}},
       false,
       "h"},
      {"empty hyphens count as unset",
       "config-file",
       {{"RFID_CONFIG-FILE", ""}, {"RFID_CONFIG_FILE", "u"}},
       false,
       "u"},
      {"empty underscores count as unset", "config-file", {{"RFID_CONFIG_FILE", ""}}, false, ""},
      {"file key, underscores", "controller-id", {{"RFID_CONTROLLER_ID", "u"}}, true, "u"},
      {"file key, both",
       "controller-id",
       {{"RFID_CONTROLLER-ID", "h"}, {"RFID_CONTROLLER_ID", "u"}},
       true,
       "h"},
      {"key not in the file, underscores",
       "controller-id",
       {{"RFID_CONTROLLER_ID", "u"}},
       false,
       std::nullopt},
      {"key not in the file, hyphens",
       "controller-secret",
       {{"RFID_CONTROLLER-SECRET", "h"}},
       false,
       std::nullopt},
      {"file key, underscores", "controller-secret", {{"RFID_CONTROLLER_SECRET", "u"}}, true, "u"},
      {"underscores only for keys with hyphens", "token", {{"RFID_TOKEN", "t"}}, true, "t"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    SettingsStore store(FakeEnvironment(c.env));
    store.SetEnvPrefix("rfid");
    store.AutomaticEnv();
    FlagBinding flag;
    flag.default_value = SettingValue::FromText("");
    store.BindFlag("config-file", flag);
    if (c.in_file) {
      dir.Write("config.json", "{\"" + c.key + "\": \"from-file\"}");
      store.AddConfigPath(dir.Str());
      ASSERT_FALSE(store.ReadInConfig());
    }
    const std::optional<SettingValue> value = store.Get(c.key);
    // Presence is compared first, because the text is only read when a value is expected.
    ASSERT_EQ(value.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(AsText(*value), c.want) << c.name;
    }
  }
  SettingsStore store(FakeEnvironment({}));
  store.SetEnvPrefix("rfid");
  // The order of the names is the order of lookup. A key without a hyphen has a single name, not
  // the same one twice.
  EXPECT_EQ(store.EnvVarNames("controller-secret"),
            (std::vector<std::string>{"RFID_CONTROLLER-SECRET", "RFID_CONTROLLER_SECRET"}));
  EXPECT_EQ(store.EnvVarNames("token"), std::vector<std::string>{"RFID_TOKEN"});
}

// Asks for the same key before and after a file names it. The file makes "controller-id" known,
// and from then on the variable overrides the file's own value.
TEST(SettingsStoreTest, EnvironmentIsReadOnlyForKnownKeys) {
  TempDir dir;
  SettingsStore store(FakeEnvironment({{"RFID_CONTROLLER-ID", "from-env"}, {"RFID_TOKEN", "t"}}));
  store.SetEnvPrefix("rfid");
  store.AutomaticEnv();
  EXPECT_FALSE(store.Get("controller-id"));
  EXPECT_FALSE(store.Get("token"));

  dir.Write("config.json", R"({"controller-id": "from-file"})");
  store.AddConfigPath(dir.Str());
  ASSERT_FALSE(store.ReadInConfig());
  EXPECT_EQ(store.GetString("controller-id"), "from-env");
}

// The same store answers differently once AutomaticEnv has been called, so lookup happens at the
// time of the query and not when the default is set.
TEST(SettingsStoreTest, EnvironmentIsIgnoredWithoutAutomaticLookup) {
  SettingsStore store(FakeEnvironment({{"RFID_TYPE", "other"}}));
  store.SetEnvPrefix("rfid");
  store.SetDefault("type", SettingValue::FromText("tavu.rfid"));
  EXPECT_EQ(store.GetString("type"), "tavu.rfid");
  store.AutomaticEnv();
  EXPECT_EQ(store.GetString("type"), "other");
}

// Upper-case letters are mixed into the file keys, the default and the queries in turn, since each
// of these paths has to fold the case.
TEST(SettingsStoreTest, KeysIgnoreLetterCase) {
  TempDir dir;
  dir.Write("config.json", R"({"ID": "agent-1", "Controller-Secret": "s"})");
  SettingsStore store(FakeEnvironment({}));
  store.SetDefault("Gateway", SettingValue::FromText("g"));
  store.AddConfigPath(dir.Str());
  ASSERT_FALSE(store.ReadInConfig());
  EXPECT_EQ(store.GetString("id"), "agent-1");
  EXPECT_EQ(store.GetString("Id"), "agent-1");
  EXPECT_EQ(store.GetString("controller-secret"), "s");
  EXPECT_EQ(store.GetString("GATEWAY"), "g");
}

// A null makes the key known but supplies no value. "type" therefore falls back to its default,
// and "gateway", which has none, reads as empty text.
TEST(SettingsStoreTest, NullInFileFallsBackToDefault) {
  TempDir dir;
  dir.Write("config.yaml", "type: ~\ngateway:\n");
  SettingsStore store(FakeEnvironment({}));
  store.SetDefault("type", SettingValue::FromText("tavu.rfid"));
  store.AddConfigPath(dir.Str());
  ASSERT_FALSE(store.ReadInConfig());
  EXPECT_EQ(store.GetString("type"), "tavu.rfid");
  EXPECT_TRUE(store.IsKnown("gateway"));
  EXPECT_EQ(store.GetString("gateway"), "");
}

// Text counts as true only in the accepted boolean spellings, which include "T" but not "yes". A
// number is true when it is not zero, as 2 shows, and a composite value reads as false.
TEST(SettingsStoreTest, GetBoolReadsBooleanTextsAndNumbers) {
  const std::pair<SettingValue, bool> cases[] = {
      {SettingValue::FromText("true"), true}, {SettingValue::FromText("T"), true},
      {SettingValue::FromText("0"), false},   {SettingValue::FromText("yes"), false},
      {SettingValue::FromBool(true), true},   {{SettingValue::Kind::Integer, "2"}, true},
      {SettingValue::Composite(), false},
  };
  for (const auto& [value, want] : cases) {
    SettingsStore store(FakeEnvironment({}));
    store.SetDefault("version", value);
    EXPECT_EQ(store.GetBool("version"), want) << value.text;
  }
}

// Variables are expanded through the store's own lookup. Paths are then normalised before they are
// compared: "/etc//agent/." becomes "/etc/agent", so the fourth call adds nothing and three
// directories remain.
TEST(SettingsStoreTest, SearchDirectoriesAreAbsoluteAndListedOnce) {
  SettingsStore store(FakeEnvironment({{"HOME", "/home/agent"}, {"CONF", "/srv/conf"}}));
  store.AddConfigPath("$HOME/.rfid/");
  store.AddConfigPath("$CONF/a/../b");
  store.AddConfigPath("/etc//agent/.");
  store.AddConfigPath("/etc/agent");
  const std::vector<std::string> want = {"/home/agent/.rfid", "/srv/conf/b", "/etc/agent"};
  EXPECT_EQ(store.ConfigPaths(), want);
}

}  // namespace
}  // namespace rfid_agent::agentconfig
