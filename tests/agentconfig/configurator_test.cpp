/*
 * Checks how flags, environment variables, a configuration file and defaults are merged into one
 * configuration record. Most tests build a loader with AgentConfigurator, may load a file from a
 * temporary directory, and then ask AgentConfig for the record or its error. A file has to be
 * loaded before that request, or its values are not seen. Loading finds and parses the file and
 * compares the agent type; missing fields and malformed values come up later, in AgentConfig.
 * LoadConfigFile returns an error that is true on failure, so ASSERT_FALSE there means that the
 * file was loaded. Variables come from a map, not from the real environment.
 */
#include "agentconfig/configurator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agentconfig/go_text.h"
#include "agentconfig/test_support.h"
#include "common/catalogue.h"

namespace rfid_agent::agentconfig {
namespace {

using testing::FakeEnvironment;
using testing::TempDir;
using testing::WorkingDirectory;

// A configurator set up as the program does, with the given environment and flags.
configurator AgentConfigurator(std::map<std::string, std::string> env = {},
                               std::map<std::string, std::string> flags = {}) {
  configurator loader = NewConfigurator(FakeEnvironment(std::move(env)));
  // This must be a reference: the calls below have to change the settings inside the loader that
  // is returned.
  auto& settings = loader.Settings();
  // With this prefix the key id is read from RFID_ID and token from RFID_TOKEN.
  settings.SetEnvPrefix("rfid");
  settings.AutomaticEnv();
  settings.SetDefault("type", SettingValue::FromText("tavu.rfid"));
  settings.SetDefault("gateway", SettingValue::FromText("127.0.0.1:9090"));
  settings.SetDefault("log-level", SettingValue::FromText("info"));
  // A flag that was not given is bound as well, with changed false and an empty value. The tests
  // rely on changed, not on the empty text, to let the environment, file or default through. Names
  // in the flags map that are in neither list are ignored, and log-level has no flag at all.
  for (const std::string name : {"config-file", "id", "token", "gateway"}) {
    FlagBinding flag;
    flag.changed = flags.contains(name);
    flag.value = SettingValue::FromText(flag.changed ? flags.at(name) : "");
    settings.BindFlag(name, flag);
  }
  // Boolean flags differ in having a default of false. A given value stays text, as from a command
  // line, and is converted when the record is built.
  for (const std::string name : {"debug", "version"}) {
    FlagBinding flag;
    flag.default_value = SettingValue::FromBool(false);
    flag.changed = flags.contains(name);
    flag.value = flag.changed ? SettingValue::FromText(flags.at(name)) : flag.default_value;
    settings.BindFlag(name, flag);
  }
  return loader;
}

// The file exists in the current directory, so the failure comes from the path and not from a
// missing file. Adding ./ names a directory to search, and the same file is then loaded.
TEST(LoadConfigFileTest, PathWithoutDirectorySearchesNowhere) {
  TempDir dir;
  dir.Write("agent.yaml", "id: a\n");
  const WorkingDirectory cwd(dir.Path());
  configurator loader = AgentConfigurator();
  const auto error = loader.LoadConfigFile("agent.yaml");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Message(), R"(Config File "agent" Not Found in "[]")");
  // Callers can tell a missing file from a broken one by the error's type, without comparing
  // messages.
  ASSERT_NE(error.As<ConfigFileNotFoundError>(), nullptr);

  configurator dotted = AgentConfigurator();
  EXPECT_FALSE(dotted.LoadConfigFile("./agent.yaml"));
  EXPECT_EQ(dotted.Settings().GetString("id"), "a");
}

TEST(LoadConfigFileTest, NotFoundListsTheAbsoluteDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir.Path() / "sub");
  const WorkingDirectory cwd(dir.Path());
  configurator loader = AgentConfigurator();
  // The message must show the directory absolute and tidied: sub/../sub becomes the current
  // directory plus /sub.
  const auto error = loader.LoadConfigFile("sub/../sub/agent.conf");
  ASSERT_TRUE(error);
  // The expected path is built from the current directory as the system reports it, because the
  // temporary directory may be reached through a symbolic link.
  const std::string real_dir = std::filesystem::current_path().string() + "/sub";
  EXPECT_EQ(error.Message(), "Config File \"agent\" Not Found in \"[" + real_dir + "]\"");
}

// The path asks for agent.yml, but agent.json is loaded because json comes earlier in the search
// order. A .conf file is not found even when its full name is given, since that extension is not
// among those searched.
TEST(LoadConfigFileTest, ExtensionOrderDecidesNotTheGivenExtension) {
  TempDir dir;
  dir.Write("agent.json", R"({"id": "from-json"})");
  dir.Write("agent.yml", "id: from-yml\n");
  dir.Write("agent.conf", "id = from-conf\n");
  configurator loader = AgentConfigurator();
  ASSERT_FALSE(loader.LoadConfigFile(dir.Str() + "/agent.yml"));
  EXPECT_EQ(loader.Settings().GetString("id"), "from-json");

  TempDir only_conf;
  only_conf.Write("agent.conf", "id = from-conf\n");
  configurator other = AgentConfigurator();
  const auto error = other.LoadConfigFile(only_conf.Str() + "/agent.conf");
  ASSERT_TRUE(error);
  EXPECT_NE(error.Message().find("Not Found"), std::string::npos);
}

TEST(LoadConfigFileTest, BaseNameDropsEveryCopyOfTheExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"agent.v1.conf", "agent.v1"}, {"a.b.a.b", "a.a"}, {"agent", "agent"},
      {".conf", "config"},           {"", "config"},
  };
  for (const auto& [file, base] : cases) {
    TempDir dir;
    configurator loader = AgentConfigurator();
    const auto error = loader.LoadConfigFile(dir.Str() + "/" + file);
    ASSERT_TRUE(error);
    // The directory is empty, so each load fails, and the message reveals the base name that was
    // searched for.
    EXPECT_EQ(error.Message(), "Config File \"" + base + "\" Not Found in \"[" + dir.Str() + "]\"")
        << file;
  }
}

// Variables in the directory part are taken from the loader's own environment, here the map, and
// not from the test process. The files found are .toml and .ini although the paths say .yaml or
// give no extension.
TEST(LoadConfigFileTest, DirectoryExpandsHomeAndVariables) {
  TempDir dir;
  dir.Write("home/agent.toml", "id = \"from-home\"\n");
  dir.Write("conf/sub/agent.ini", "id = from-var\n");
  configurator home = AgentConfigurator({{"HOME", dir.Str() + "/home"}});
  ASSERT_FALSE(home.LoadConfigFile("$HOME/agent.yaml"));
  EXPECT_EQ(home.Settings().GetString("id"), "from-home");

  configurator variable = AgentConfigurator({{"AGENT_CONF", dir.Str() + "/conf"}});
  ASSERT_FALSE(variable.LoadConfigFile("$AGENT_CONF/sub/agent"));
  EXPECT_EQ(variable.Settings().GetString("id"), "from-var");
}

TEST(LoadConfigFileTest, NonRegularFilesAreNotCandidates) {
  TempDir dir;
  std::filesystem::create_directories(dir.Path() / "agent.json");
  // Opening a fifo for reading blocks until something writes to it, so a search that tried this
  // one would hang. It has to be passed over by its kind, as does the directory named agent.json.
  ASSERT_EQ(::mkfifo((dir.Path() / "agent.toml").c_str(), 0600), 0);
  dir.Write("agent.yaml", "id: from-yaml\n");
  configurator loader = AgentConfigurator();
  ASSERT_FALSE(loader.LoadConfigFile(dir.Str() + "/agent.conf"));
  EXPECT_EQ(loader.Settings().GetString("id"), "from-yaml");
}

// Uses NewConfigurator directly because AgentConfigurator would set a default type. The path does
// not exist, yet the error is about the type, so that check comes before the search.
TEST(LoadConfigFileTest, NeedsADefaultType) {
  configurator loader = NewConfigurator(FakeEnvironment({}));
  const auto error = loader.LoadConfigFile("/nonexistent/agent.json");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Message(), "you must specify a default agent type");
}

// The file says other.agent while the type in force is the default one. Loading itself fails,
// before a record is asked for.
TEST(LoadConfigFileTest, WrongAgentTypeIsRefused) {
  TempDir dir;
  dir.Write("agent.json", R"({"type": "other.agent", "id": "a", "token": "t"})");
  configurator loader = AgentConfigurator();
  const auto error = loader.LoadConfigFile(dir.Str() + "/agent.json");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Message(),
            "other.agent is the wrong agent type. The agent type must be: tavu.rfid");
}

// The file is compared with the type in force, not with the default as such. RFID_TYPE has already
// replaced the default with other.agent, so both sides agree and the record keeps that type.
TEST(LoadConfigFileTest, SameTypeFromEnvironmentAndFileIsAccepted) {
  TempDir dir;
  dir.Write("agent.yaml", "type: other.agent\nid: a\ntoken: t\n");
  configurator loader = AgentConfigurator({{"RFID_TYPE", "other.agent"}});
  ASSERT_FALSE(loader.LoadConfigFile(dir.Str() + "/agent.yaml"));
  const auto config = loader.AgentConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Type, "other.agent");
}

TEST(LoadConfigFileTest, FileNamingTheDefaultTypeOrNoneIsAccepted) {
  // A file without a type, or with an empty one, makes no claim and is accepted like one that
  // names the default.
  for (const std::string content : {"id: a\n", "type: tavu.rfid\n", "type: \"\"\n"}) {
    TempDir dir;
    dir.Write("agent.yaml", content);
    configurator loader = AgentConfigurator();
    EXPECT_FALSE(loader.LoadConfigFile(dir.Str() + "/agent.yaml")) << content;
  }
}

// AgentConfigurator gives the controller keys neither a default nor a flag, so a variable counts
// only if the file has the key. With controller-id in the file, ctl-env replaces ctl-file; without
// it, the variable is ignored and the id stays empty.
TEST(LoadConfigFileTest, ControllerIdFromEnvironmentOnlyWhenTheFileNamesIt) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string file;
    std::string want_id;
    // Empty in each case: two cases set the variable for the secret, but no file here contains
    // that key.
    std::string want_secret;
  };
  const std::string named = R"({"id": "a", "token": "t", "controller-id": "ctl-file"})";
  const std::string unnamed = R"({"id": "a", "token": "t"})";
  const Case cases[] = {
      {{{"RFID_CONTROLLER-ID", "ctl-env"}, {"RFID_CONTROLLER-SECRET", "sec-env"}},
       named,
       "ctl-env",
       ""},
      {{{"RFID_CONTROLLER_ID", "ctl-env"}, {"RFID_CONTROLLER_SECRET", "sec-env"}},
       named,
       "ctl-env",
       ""},
      {{{"RFID_CONTROLLER-ID", "ctl-hyphen"}, {"RFID_CONTROLLER_ID", "ctl-underscore"}},
       named,
       "ctl-hyphen",
       ""},
      {{{"RFID_CONTROLLER_ID", "ctl-env"}}, unnamed, "", ""},
      {{{"RFID_CONTROLLER-ID", "ctl-env"}}, unnamed, "", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("agent.json", c.file);
    configurator loader = AgentConfigurator(c.env);
    ASSERT_FALSE(loader.LoadConfigFile(dir.Str() + "/agent.json"));
    const auto config = loader.AgentConfig();
    ASSERT_TRUE(config.ok());
    // The first variable's name labels a failure, so each case must have at least one variable.
    EXPECT_EQ(config->ControllerId, c.want_id) << c.env.begin()->first << " " << c.file;
    EXPECT_EQ(config->ControllerSecret, c.want_secret) << c.env.begin()->first << " " << c.file;
  }
}

TEST(AgentConfigTest, DefaultsFillTypeAndGateway) {
  const auto config = AgentConfigurator({}, {{"id", "a"}, {"token", "t"}}).AgentConfig();
  ASSERT_TRUE(config.ok());
  // The whole record is compared, so fields not set here must still have the values of a fresh
  // Config. A new field that the loader fills from a default has to be added here too.
  common::Config want;
  want.Id = "a";
  want.Token = "t";
  want.Type = "tavu.rfid";
  want.Gateway = "127.0.0.1:9090";
  EXPECT_EQ(*config, want);
}

// The first loader has just the variable and uses env-token. The second has the same variable and
// a flag, and the flag wins.
TEST(AgentConfigTest, TokenFromEnvironmentUnlessTheFlagIsGiven) {
  auto config = AgentConfigurator({{"RFID_TOKEN", "env-token"}}, {{"id", "a"}}).AgentConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Token, "env-token");
  config = AgentConfigurator({{"RFID_TOKEN", "env-token"}}, {{"id", "a"}, {"token", "flag-token"}})
               .AgentConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Token, "flag-token");
}

// The empty variable neither replaces the default nor counts as a missing gateway. An empty
// gateway in a file behaves differently, as the test of missing fields shows.
TEST(AgentConfigTest, EmptyGatewayVariableLeavesTheDefault) {
  const auto config =
      AgentConfigurator({{"RFID_GATEWAY", ""}}, {{"id", "a"}, {"token", "t"}}).AgentConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Gateway, "127.0.0.1:9090");
}

TEST(AgentConfigTest, MissingFieldsAreCheckedInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    // An empty Error stands for success and is tested as false below.
    common::Error want;
  };
  // The first case lacks both id and token and must report the id, which fixes the order of these
  // two checks.
  const Case cases[] = {
      {{}, common::ErrMissingId},
      {{{"RFID_TOKEN", "t"}}, common::ErrMissingId},
      {{{"RFID_ID", "a"}}, common::ErrMissingToken},
      {{{"RFID_ID", "a"}, {"RFID_TOKEN", "t"}}, {}},
  };
  for (const auto& c : cases) {
    const auto config = AgentConfigurator(c.env).AgentConfig();
    if (!c.want) {
      EXPECT_TRUE(config.ok());
      continue;
    }
    ASSERT_FALSE(config.ok());
    EXPECT_TRUE(config.error().Is(c.want)) << config.error().Message();
  }

  // Type and gateway can only be emptied through a file.
  TempDir dir;
  // An empty text in the file does replace the default gateway, unlike an empty variable, so the
  // gateway is reported as missing.
  dir.Write("agent.json", R"({"id": "a", "token": "t", "type": null, "gateway": ""})");
  configurator no_gateway = AgentConfigurator();
  ASSERT_FALSE(no_gateway.LoadConfigFile(dir.Str() + "/agent.json"));
  ASSERT_FALSE(no_gateway.AgentConfig().ok());
  EXPECT_TRUE(no_gateway.AgentConfig().error().Is(common::ErrMissingGateway));

  // This loader has no default for the gateway either, yet the type is the one reported, so the
  // type is checked first.
  configurator no_type = NewConfigurator(FakeEnvironment({}));
  no_type.Settings().SetDefault("id", SettingValue::FromText("a"));
  no_type.Settings().SetDefault("token", SettingValue::FromText("t"));
  ASSERT_FALSE(no_type.AgentConfig().ok());
  EXPECT_TRUE(no_type.AgentConfig().error().Is(common::ErrMissingType));
}

// These six spellings for each value are the ones tested as valid; the next test shows that others
// are refused and not read as false.
TEST(AgentConfigTest, DebugAcceptsTheBooleanTexts) {
  for (const std::string text : {"1", "t", "T", "TRUE", "true", "True"}) {
    const auto config =
        AgentConfigurator({{"RFID_DEBUG", text}}, {{"id", "a"}, {"token", "t"}}).AgentConfig();
    ASSERT_TRUE(config.ok()) << text;
    EXPECT_TRUE(config->Debug) << text;
  }
  for (const std::string text : {"0", "f", "F", "FALSE", "false", "False"}) {
    const auto config =
        AgentConfigurator({{"RFID_DEBUG", text}}, {{"id", "a"}, {"token", "t"}}).AgentConfig();
    ASSERT_TRUE(config.ok()) << text;
    EXPECT_FALSE(config->Debug) << text;
  }
}

TEST(AgentConfigTest, MalformedDebugIsADecodeError) {
  // The text tRuE shows that case is not simply ignored, and 2 that not every number is a boolean.
  // The message names the setting and the accepted forms but leaves out the value given.
  for (const std::string text : {"yes", "on", "2", "tRuE"}) {
    const auto config =
        AgentConfigurator({{"RFID_DEBUG", text}}, {{"id", "a"}, {"token", "t"}}).AgentConfig();
    ASSERT_FALSE(config.ok()) << text;
    EXPECT_EQ(config.error().Message(),
              "'debug' expects a boolean value (true, false, 1, 0, t or f)");
  }
}

TEST(AgentConfigTest, LogLevelFromTheEnvironmentOrTheFile) {
  using common::log::Level;
  struct Case {
    std::map<std::string, std::string> env;
    std::string file;  // agent.yaml, empty for none
    Level want;
  };
  // Besides the four names, the table fixes these rules: capitals are accepted, an empty value
  // means the default info, the hyphenated variable beats the one with an underscore, and a
  // variable beats the file. For example, error in the environment with debug in the file gives
  // error.
  const Case cases[] = {
      {{}, "", Level::Info},
      {{{"RFID_LOG_LEVEL", "debug"}}, "", Level::Debug},
      {{{"RFID_LOG_LEVEL", "info"}}, "", Level::Info},
      {{{"RFID_LOG_LEVEL", "warn"}}, "", Level::Warn},
      {{{"RFID_LOG_LEVEL", "error"}}, "", Level::Error},
      {{{"RFID_LOG_LEVEL", "WARN"}}, "", Level::Warn},
      {{{"RFID_LOG_LEVEL", ""}}, "", Level::Info},
      {{{"RFID_LOG-LEVEL", "error"}, {"RFID_LOG_LEVEL", "warn"}}, "", Level::Error},
      {{}, "log-level: warn\n", Level::Warn},
      {{}, "log-level: \"\"\n", Level::Info},
      {{{"RFID_LOG_LEVEL", "error"}}, "log-level: debug\n", Level::Error},
      // --debug is a separate setting: the logger lets it win, the record keeps both.
      {{{"RFID_LOG_LEVEL", "error"}, {"RFID_DEBUG", "true"}}, "", Level::Error},
  };
  for (const Case& c : cases) {
    TempDir dir;
    configurator loader = AgentConfigurator(c.env, {{"id", "a"}, {"token", "t"}});
    // Without file content nothing is loaded, because asking for a file that is not there would be
    // an error.
    if (!c.file.empty()) {
      dir.Write("agent.yaml", c.file);
      ASSERT_FALSE(loader.LoadConfigFile(dir.Str() + "/agent.yaml"));
    }
    const auto config = loader.AgentConfig();
    // GoogleTest evaluates the text after << only when the check fails, so error() is not called
    // on a successful result.
    ASSERT_TRUE(config.ok()) << config.error().Message();
    EXPECT_EQ(config->LogLevel, c.want) << ::testing::PrintToString(c.env) << " " << c.file;
  }
}

TEST(AgentConfigTest, MalformedLogLevelIsADecodeErrorWithoutTheValue) {
  // The value warning is not taken as another name for warn, and 0 is not taken as a level number.
  for (const std::string text : {"verbose", "warning", "S3cr3t", "0"}) {
    // Without an id: the malformed value is reported before the missing id.
    const auto config = AgentConfigurator({{"RFID_LOG_LEVEL", text}}).AgentConfig();
    ASSERT_FALSE(config.ok()) << text;
    EXPECT_EQ(config.error().Message(),
              "'log-level' expects one of the levels debug, info, warn or error");
  }
  TempDir dir;
  // A list is refused even though its one element is a valid level, and with a different message.
  // The file still loads, since values are converted only when the record is built.
  dir.Write("agent.yaml", "id: a\ntoken: t\nlog-level: [warn]\n");
  configurator loader = AgentConfigurator();
  ASSERT_FALSE(loader.LoadConfigFile(dir.Str() + "/agent.yaml"));
  const auto config = loader.AgentConfig();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().Message(), "'log-level' expects a single value, not a table or a list");
}

TEST(AgentConfigTest, TablesCannotFillTextFieldsAndNumbersReadAsText) {
  TempDir table;
  // The error names the key token but not what is inside the table, which could be a secret.
  table.Write("agent.json", R"({"id": "a", "token": {"value": "S3cr3t"}})");
  configurator loader = AgentConfigurator();
  ASSERT_FALSE(loader.LoadConfigFile(table.Str() + "/agent.json"));
  const auto config = loader.AgentConfig();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().Message(), "'token' expects a single value, not a table or a list");

  TempDir numbers;
  // Unquoted numbers in the file become text without change, 1234 as an id and 5.5 as a token,
  // while debug = 1 is read as true.
  numbers.Write("agent.toml", "id = 1234\ntoken = 5.5\ndebug = 1\n");
  configurator numeric = AgentConfigurator();
  ASSERT_FALSE(numeric.LoadConfigFile(numbers.Str() + "/agent.toml"));
  const auto numeric_config = numeric.AgentConfig();
  ASSERT_TRUE(numeric_config.ok()) << numeric_config.error().Message();
  EXPECT_EQ(numeric_config->Id, "1234");
  EXPECT_EQ(numeric_config->Token, "5.5");
  EXPECT_TRUE(numeric_config->Debug);
}

TEST(GoQuoteTest, QuotesLikeThePlatform) {
  const std::pair<std::string, std::string> cases[] = {
      {"agent", R"("agent")"},
      {"[/etc/agent /tmp]", R"("[/etc/agent /tmp]")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnew\n", R"("tab\tnew\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", R"("bad\xff")"},
      {"\xC2\x85", R"("\u0085")"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(GoQuote(text), want);
}

}  // namespace
}  // namespace rfid_agent::agentconfig
