/*
 * Builds link errors as chains of causes and classifies them by walking those chains from the
 * outermost error inwards. SystemError makes the innermost link from an errno, and OpError::Make
 * wraps a cause with the operation and endpoints.
 */
#include "rfid/errors.h"

#include <cctype>
#include <cstring>

#include "common/context.h"

namespace rfid_agent::rfid {
namespace {

class SysError final : public common::ErrorObject {
 public:
  explicit SysError(int errno_value) : errno_(errno_value) {}
  std::string Message() const override {
    char buffer[128];
    // The GNU strerror_r returns the text and may leave buffer untouched, so only the returned
    // pointer counts.
    std::string text = strerror_r(errno_, buffer, sizeof buffer);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
  }
  int Errno() const { return errno_; }

 private:
  int errno_;
};

}  // namespace

common::Error OpError::Make(std::string op, std::string endpoints, common::Error cause) {
  return common::Error(
      std::make_shared<const OpError>(std::move(op), std::move(endpoints), std::move(cause)));
}

// Without endpoints the text closes up, as in "read tcp: invalid argument".
std::string OpError::Message() const {
  std::string text = op_ + " tcp";
  if (!endpoints_.empty()) text += " " + endpoints_;
  return text + ": " + cause_.Message();
}

common::Error SystemError(int errno_value) {
  return common::Error(std::make_shared<const SysError>(errno_value));
}

int ErrnoOf(const common::Error& error) {
  for (const common::Error* current = &error; current != nullptr && *current;
       current = current->Object()->Cause()) {
    if (const auto* sys = current->As<SysError>()) return sys->Errno();
  }
  return 0;
}

bool IsLinkFailure(const common::Error& error) {
  // Cancellation is tested first because an interrupted dial is also an OpError, which the loop
  // below would count as a link failure.
  if (!error || error.Is(common::ErrCanceled)) return false;
  if (error.Is(ErrEOF)) return true;
  for (const common::Error* current = &error; current != nullptr && *current;
       current = current->Object()->Cause()) {
    if (current->As<OpError>() != nullptr) return true;
  }
  return false;
}

}  // namespace rfid_agent::rfid
