/*
 * Forwards a library's log text to the agent's logger after replacing the registered secrets. The
 * secrets sit in one process-wide holder as an immutable list behind a shared pointer: setting
 * swaps in a new list, while a line works on the list it fetched, so the lock is not held during
 * the search.
 */
#include "common/library_log.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "common/log.h"
#include "common/mutex.h"

namespace rfid_agent::common::log {

namespace {

using Secrets = std::vector<std::string>;

// Held longest first, so that a secret that holds another is hidden whole.
class HiddenTexts {
 public:
  void Set(Secrets secrets) {
    // An empty secret would match at every position and advance by nothing, so Redacted would
    // never end.
    secrets.erase(std::remove(secrets.begin(), secrets.end(), std::string()), secrets.end());
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    auto shared = std::make_shared<const Secrets>(std::move(secrets));
    const MutexLock lock(mutex_);
    secrets_ = std::move(shared);
  }
  std::shared_ptr<const Secrets> Get() const {
    const MutexLock lock(mutex_);
    return secrets_;
  }

 private:
  mutable Mutex mutex_;
  std::shared_ptr<const Secrets> secrets_ ABSL_GUARDED_BY(mutex_) =
      std::make_shared<const Secrets>();
};

HiddenTexts& Hidden() {
  static HiddenTexts hidden;
  return hidden;
}

// One pass over the text, so that the marker itself is never searched again.
std::string Redacted(std::string_view text, const Secrets& secrets) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // substr stops at the end of the text, so a secret longer than the rest cannot match. With
    // "abcd" held before "ab", "xabcdy" becomes "x[redacted]y"; the other order would leave "cd"
    // showing.
    const auto secret = std::find_if(secrets.begin(), secrets.end(), [&](const std::string& s) {
      return text.substr(at, s.size()) == s;
    });
    if (secret != secrets.end()) {
      out += "[redacted]";
      at += secret->size();
    } else {
      out.push_back(text[at++]);
    }
  }
  // Trimmed after the replacement, so that a secret ending in white space is still found whole.
  while (!out.empty() &&
         (out.back() == ' ' || out.back() == '\n' || out.back() == '\r' || out.back() == '\t')) {
    out.pop_back();
  }
  return out;
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void LibraryLine(Level level, std::string_view library, const char* file, int line,
                 std::string_view text) noexcept {
  try {
    // The temporary shared pointer lives until Redacted returns, which keeps the list alive if
    // another thread replaces it meanwhile.
    const std::string message = Redacted(text, *Hidden().Get());
    const std::string name = std::string(library) + " library";
    if (file == nullptr) {
      Write(level, name, {String("message", message)});
      return;
    }
    Write(level, name,
          {String("message", message),
           String("source", std::string(BaseName(file)) + ":" + std::to_string(line))});
  } catch (...) {
    // No memory for the line: it is lost, like any line the logger cannot write.
  }
}

void HideInLibraryLines(std::vector<std::string> secrets) {
  Hidden().Set(std::move(secrets));
}

}  // namespace rfid_agent::common::log
