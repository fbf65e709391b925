/*
 * Converts the merged settings of the store into the typed configuration record. A default type
 * must be in the store before LoadConfigFile(), which reads a file into it and checks the type
 * again. AgentConfig() then decodes key by key and finally tests the required fields; it changes
 * nothing in the store, so it can be called again after more settings arrive.
 */
#include "agentconfig/configurator.h"

#include <fmt/format.h>

#include "agentconfig/paths.h"
#include "common/catalogue.h"
#include "common/log_level.h"

namespace rfid_agent::agentconfig {
namespace {

// Decode errors name the key only: a value may be a secret.
common::Error DecodeText(const SettingsStore& store, std::string_view key, std::string& out) {
  const auto value = store.Get(key);
  // An unset key is not an error: out is left untouched, so the value the record started with
  // stands. DecodeBool() and DecodeLevel() keep the same rule.
  if (!value) return {};
  auto text = AsText(*value);
  if (!text)
    return common::Error::New(
        fmt::format("'{}' expects a single value, not a table or a list", key));
  out = std::move(*text);
  return {};
}

common::Error DecodeBool(const SettingsStore& store, std::string_view key, bool& out) {
  const auto value = store.Get(key);
  if (!value) return {};
  const auto flag = AsBool(*value);
  if (!flag) {
    return common::Error::New(
        fmt::format("'{}' expects a boolean value (true, false, 1, 0, t or f)", key));
  }
  out = *flag;
  return {};
}

// Empty text counts as not set, as it does in the environment.
common::Error DecodeLevel(const SettingsStore& store, std::string_view key,
                          common::log::Level& out) {
  std::string text;
  if (auto error = DecodeText(store, key, text)) return error;
  // Covers an unset key too, because text starts empty and DecodeText() then leaves it so.
  if (text.empty()) return {};
  const auto level = common::log::ParseLevel(text);
  if (!level) {
    return common::Error::New(
        fmt::format("'{}' expects one of the levels debug, info, warn or error", key));
  }
  out = *level;
  return {};
}

// Only removes: each occurrence of from is cut out and nothing is put in its place. With ".yml",
// "a.yml.yml" becomes "a.yml" and then "a".
std::string ReplaceAll(std::string text, std::string_view from) {
  // An empty pattern matches at any position and erases nothing, so the loop would never end; a
  // file name without an extension could lead here.
  if (from.empty()) return text;
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.erase(pos, from.size());
  }
  return text;
}

}  // namespace

configurator::configurator(EnvLookup env) : loader_(std::move(env)) {}

configurator NewConfigurator() {
  return configurator(ProcessEnvironment());
}

configurator NewConfigurator(EnvLookup env) {
  return configurator(std::move(env));
}

common::Error configurator::LoadConfigFile(std::string_view path) {
  // Read before the file is loaded, since afterwards the same key may return the file's own type.
  const std::string expected_type = loader_.GetString("type");
  if (expected_type.empty()) return common::Error::New("you must specify a default agent type");

  const auto [directory, file] = SplitPath(path);
  const std::string base = ReplaceAll(file, Extension(file));
  // An empty base name keeps the name the store already has, and an empty directory adds no search
  // path.
  if (!base.empty()) loader_.SetConfigName(base);
  if (!directory.empty()) loader_.AddConfigPath(directory);

  if (auto error = loader_.ReadInConfig()) return error;

  // This is the merged value, not necessarily the file's. A file that names no type leaves the
  // expected one in place and passes.
  const std::string type = loader_.GetString("type");
  if (!type.empty() && type != expected_type) {
    return common::Error::New(
        fmt::format("{} is the wrong agent type. The agent type must be: {}", type, expected_type));
  }
  return {};
}

common::Result<common::Config> configurator::AgentConfig() const {
  common::Config config;
  // Pairs each text key with its field, and decoding stops at the first failure, so this order
  // decides which malformed text is reported.
  for (const auto& [key, field] : {std::pair<std::string_view, std::string*>{"id", &config.Id},
                                   {"type", &config.Type},
                                   {"token", &config.Token},
                                   {"gateway", &config.Gateway},
                                   {"controller-id", &config.ControllerId},
                                   {"controller-secret", &config.ControllerSecret},
                                   {"metrics", &config.Metrics},
                                   {"gateway-ca", &config.GatewayCa},
                                   {"gateway-cert", &config.GatewayCert},
                                   {"gateway-key", &config.GatewayKey},
                                   {"gateway-server-name", &config.GatewayServerName}}) {
    if (auto error = DecodeText(loader_, key, *field)) return error;
  }
  if (auto error = DecodeBool(loader_, "debug", config.Debug)) return error;
  if (auto error = DecodeBool(loader_, "gateway-tls", config.GatewayTls)) return error;
  if (auto error = DecodeLevel(loader_, "log-level", config.LogLevel)) return error;

  // Only emptiness is tested, so a required setting given as empty text counts as missing.
  if (config.Id.empty()) return common::ErrMissingId;
  if (config.Token.empty()) return common::ErrMissingToken;
  if (config.Type.empty()) return common::ErrMissingType;
  if (config.Gateway.empty()) return common::ErrMissingGateway;
  return config;
}

}  // namespace rfid_agent::agentconfig
