#pragma once

#include <string>

#include "common/error.h"

namespace rfid_agent::rfid {

// A complete answer that belongs to another command, or a read's answer whose payload is of
// another kind.
inline const common::Error ErrUnexpectedResponse = common::Error::New("unexpected response");

// A reader that kept sending bytes that make no frame while the agent waited for its answer
// to a stop: nothing it sends can end the wait, so the link is given up.
inline const common::Error ErrUnframedFlood = common::Error::New(
    "reader sent more than 64 KiB without a frame while its stop was unanswered");

// Conditions of the TCP link. Errors of an operation carry its description and are Is() these.
inline const common::Error ErrTimeout = common::Error::New("i/o timeout");
inline const common::Error ErrEOF = common::Error::New("EOF");
inline const common::Error ErrClosedConn = common::Error::New("use of closed network connection");
// The connector holds no open connection (never opened, or the last attempt failed).
inline const common::Error ErrInvalidArgument = common::Error::New("invalid argument");

// An operation on the link that failed: "read tcp 127.0.0.1:40100->127.0.0.1:9000: i/o timeout".
class OpError final : public common::ErrorObject {
 public:
  OpError(std::string op, std::string endpoints, common::Error cause)
      : op_(std::move(op)), endpoints_(std::move(endpoints)), cause_(std::move(cause)) {}

  // Wraps cause as the failure of op on the link between the given endpoints.
  static common::Error Make(std::string op, std::string endpoints, common::Error cause);

  std::string Message() const override;
  const common::Error* Cause() const override { return &cause_; }
  const std::string& Op() const { return op_; }

 private:
  std::string op_;
  std::string endpoints_;
  common::Error cause_;
};

// An error reported by the operating system, with its lower-case text.
common::Error SystemError(int errno_value);
// The errno of an error made by SystemError (also when wrapped), or 0.
int ErrnoOf(const common::Error& error);

// True when the error says the link itself failed (a connection, read or write that failed,
// the peer's end of stream), not that a reader answered badly. An interrupted link is no
// failure: its owner ended it.
bool IsLinkFailure(const common::Error& error);

}  // namespace rfid_agent::rfid
