/*
 * Keeps flags, defaults and the parsed configuration file in separate maps under lower-case keys
 * and combines them only when a key is read. ReadInConfig searches the directories that
 * AddConfigPath collected and replaces the file layer; Get walks the layers, and GetString and
 * GetBool convert what it returns. The environment is asked only about keys that IsKnown finds in
 * one of the maps, so a key held by the file alone can be overridden by a variable only once the
 * file has been read.
 */
#include "agentconfig/settings_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agentconfig/formats.h"
#include "agentconfig/go_text.h"

namespace rfid_agent::agentconfig {
namespace {

// Configuration files are small; a larger one is refused rather than read into memory.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

// Lowers the first letter only, so that a text such as "Permission denied" reads naturally after
// the "open <path>: " that ReadFile puts before it.
std::string SystemMessage(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') {
    text.front() = static_cast<char>(text.front() - 'A' + 'a');
  }
  return text;
}

// Only regular files (symbolic links followed) are candidates: a device or a pipe under a
// configuration name must not block or flood the start-up.
bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

common::Result<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path has become a pipe since
  // IsRegularFile looked at it; the check on the open descriptor below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::Error::New(fmt::format("open {}: {}", path, SystemMessage(errno)));
  // Closes the descriptor on every return below. The destructor runs after the returned error has
  // been built, so close cannot disturb the errno that its message reports.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return common::Error::New(fmt::format("read {}: {}", path, SystemMessage(errno)));
  }
  if (!S_ISREG(info.st_mode))
    return common::Error::New(fmt::format("read {}: not a regular file", path));
  if (info.st_size > kMaxFileSize) {
    return common::Error::New(fmt::format("read {}: the file is larger than 16 MiB", path));
  }
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      // A signal arrived before any byte was read, so trying again loses nothing.
      if (errno == EINTR) continue;
      return common::Error::New(fmt::format("read {}: {}", path, SystemMessage(errno)));
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
    // The file may grow after fstat, so the limit is also applied to what was really read; content
    // can pass it by at most one buffer before the read is given up.
    if (content.size() > static_cast<std::size_t>(kMaxFileSize)) {
      return common::Error::New(fmt::format("read {}: the file is larger than 16 MiB", path));
    }
  }
  return content;
}

}  // namespace

// Joins the locations into one bracketed text and quotes it as a whole: "/etc/a" and "/opt/b"
// become [/etc/a /opt/b], and an empty search list becomes [].
std::string ConfigFileNotFoundError::Message() const {
  std::string list = "[";
  for (std::size_t i = 0; i < locations_.size(); ++i) {
    if (i > 0) list += ' ';
    list += locations_[i];
  }
  list += ']';
  return fmt::format("Config File {} Not Found in {}", GoQuote(name_), GoQuote(list));
}

SettingsStore::SettingsStore(EnvLookup env) : env_(std::move(env)) {}

void SettingsStore::SetEnvPrefix(std::string_view prefix) {
  env_prefix_ = std::string(prefix);
}

void SettingsStore::AutomaticEnv() {
  automatic_env_ = true;
}

void SettingsStore::SetDefault(std::string_view key, SettingValue value) {
  defaults_.insert_or_assign(ToLower(key), std::move(value));
}

void SettingsStore::BindFlag(std::string_view key, FlagBinding flag) {
  flags_.insert_or_assign(ToLower(key), std::move(flag));
}

void SettingsStore::SetConfigName(std::string name) {
  config_name_ = std::move(name);
}

void SettingsStore::AddConfigPath(std::string_view directory) {
  // An empty directory, or one that AbsolutePath cannot resolve, is left out without an error.
  if (directory.empty()) return;
  std::string absolute = AbsolutePath(directory, env_);
  if (absolute.empty()) return;
  if (std::find(config_paths_.begin(), config_paths_.end(), absolute) == config_paths_.end()) {
    config_paths_.push_back(std::move(absolute));
  }
}

common::Error SettingsStore::ReadInConfig() {
  std::string found;
  for (const auto& directory : config_paths_) {
    // Directory order outweighs extension order: a file with the last extension in the first
    // directory wins over one with the first extension in the second.
    for (const auto& extension : SupportedExtensions()) {
      const std::string candidate = CleanPath(directory + "/" + config_name_ + "." + extension);
      if (IsRegularFile(candidate)) {
        found = candidate;
        break;
      }
    }
    if (!found.empty()) break;
  }
  if (found.empty()) {
    return common::Error(
        std::make_shared<const ConfigFileNotFoundError>(config_name_, config_paths_));
  }
  auto content = ReadFile(found);
  if (!content.ok()) return content.error();
  // The candidate was built with a '.' before its extension, so substr(1) has a dot to drop:
  // ".conf" selects the parser for "conf".
  auto parsed = ParseConfig(Extension(found).substr(1), *content);
  if (!parsed.ok()) return common::Error::New("While parsing config: " + parsed.error().Message());
  // Both members change only after a successful parse, so a failed search, read or parse leaves
  // the earlier file layer and file name in place.
  file_ = std::move(*parsed);
  config_file_ = std::move(found);
  return {};
}

std::optional<std::string> SettingsStore::EnvValue(const std::string& key) const {
  if (!automatic_env_ || !IsKnown(key)) return std::nullopt;
  for (const std::string& name : EnvVarNames(key)) {
    auto value = env_(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::optional<SettingValue> SettingsStore::Get(std::string_view key_text) const {
  const std::string key = ToLower(key_text);
  const auto flag = flags_.find(key);
  // A flag that was not given is passed over here and supplies its own default only at the end,
  // after all other layers.
  if (flag != flags_.end() && flag->second.changed) return flag->second.value;
  if (auto env = EnvValue(key)) return SettingValue::FromText(std::move(*env));
  // A null entry does not hide the default, yet its key still counts as known and can be set from
  // the environment.
  if (const auto file = file_.find(key);
      file != file_.end() && file->second.kind != SettingValue::Kind::Null) {
    return file->second;
  }
  if (const auto value = defaults_.find(key); value != defaults_.end()) return value->second;
  if (flag != flags_.end()) return flag->second.default_value;
  return std::nullopt;
}

std::string SettingsStore::GetString(std::string_view key) const {
  const auto value = Get(key);
  if (!value) return {};
  return AsText(*value).value_or("");
}

bool SettingsStore::GetBool(std::string_view key) const {
  const auto value = Get(key);
  if (!value) return false;
  return AsBool(*value).value_or(false);
}

bool SettingsStore::IsKnown(std::string_view key_text) const {
  const std::string key = ToLower(key_text);
  return flags_.contains(key) || defaults_.contains(key) || file_.contains(key);
}

std::string SettingsStore::EnvVarName(std::string_view key) const {
  if (env_prefix_.empty()) return ToUpper(key);
  return ToUpper(env_prefix_ + "_" + std::string(key));
}

std::vector<std::string> SettingsStore::EnvVarNames(std::string_view key) const {
  std::vector<std::string> names = {EnvVarName(key)};
  std::string underscores = names.front();
  std::replace(underscores.begin(), underscores.end(), '-', '_');
  // Without a hyphen both spellings are equal and one lookup is enough. Dots stay in either name:
  // prefix "RFID" and key "log.max-size" give RFID_LOG.MAX-SIZE, then RFID_LOG.MAX_SIZE.
  if (underscores != names.front()) names.push_back(std::move(underscores));
  return names;
}

}  // namespace rfid_agent::agentconfig
