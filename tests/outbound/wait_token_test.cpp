/*
 * Fixes how a token turns the end of a call into a single Ack. The first Done, or a Wait that runs
 * out of time, settles it, and whatever comes later changes nothing. An error given to Done
 * supplies the message and turns a missing, UNKNOWN or SUCCESS status into FAILURE. The tests read
 * the Ack through Wait, where a zero timeout is enough once Done has run, or through OnComplete
 * callbacks.
 */
#include "outbound/wait_token.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/catalogue.h"

namespace rfid_agent::outbound {
namespace {

using namespace std::chrono_literals;

api::Ack MakeAck(api::ResponseStatus status, const std::string& msg = "") {
  api::Ack ack;
  ack.set_status(status);
  ack.set_msg(msg);
  return ack;
}

TEST(TokenTest, GatewayAckIsHandedOutUnchanged) {
  const auto token = NewToken();
  const api::Ack sent = MakeAck(api::SUCCESS);
  token->Done(&sent, {});
  const api::Ack got = token->Wait(0s);
  EXPECT_EQ(got.status(), api::SUCCESS);
  EXPECT_EQ(got.msg(), "");
}

// An empty given stands for a call that ended without any Ack. The expected status is a plain int,
// so it can also hold a number the enumeration has no name for.
struct FailureCase {
  std::optional<api::ResponseStatus> given;
  int expected;
};

TEST(TokenTest, ErrorsBecomeFailureUnlessTheAckSaysOtherwise) {
  const std::vector<FailureCase> cases = {{std::nullopt, api::FAILURE},
                                          {api::SUCCESS, api::FAILURE},
                                          {api::UNKNOWN, api::FAILURE},
                                          {api::FAILURE, api::FAILURE},
                                          {api::REJECTED, api::REJECTED},
                                          {api::CANCELED, api::CANCELED},
                                          {static_cast<api::ResponseStatus>(7), 7}};
  for (const FailureCase& test : cases) {
    const auto token = NewToken();
    const api::Ack given = MakeAck(test.given.value_or(api::UNKNOWN), "gateway text");
    // The UNKNOWN filled in by value_or never reaches the token when no status is given, because a
    // null pointer is passed instead.
    token->Done(test.given ? &given : nullptr, common::Error::New("call failed"));
    const api::Ack got = token->Wait(0s);
    EXPECT_EQ(got.status(), test.expected);
    // The error's text wins over "gateway text" even in the cases that keep the Ack's own status.
    EXPECT_EQ(got.msg(), "call failed");
  }
}

TEST(TokenTest, NoAckNoErrorKeepsTheEmptyAck) {
  const auto token = NewToken();
  token->Done(nullptr, {});
  const api::Ack got = token->Wait(0s);
  EXPECT_EQ(got.status(), api::UNKNOWN);
  EXPECT_EQ(got.msg(), "");
}

TEST(TokenTest, OnlyTheFirstDoneCounts) {
  const auto token = NewToken();
  const api::Ack first = MakeAck(api::REJECTED, "first");
  const api::Ack second = MakeAck(api::SUCCESS);
  token->Done(&first, {});
  token->Done(&second, {});
  token->Done(nullptr, common::Error::New("late"));
  EXPECT_EQ(token->Wait(0s).msg(), "first");
}

TEST(TokenTest, TimeoutCompletesWithTookTooLong) {
  const auto token = NewToken();
  const api::Ack got = token->Wait(10ms);
  EXPECT_EQ(got.status(), api::FAILURE);
  EXPECT_EQ(got.msg(), common::ErrTimedOut.Message());
  // A reply arriving later changes nothing.
  const api::Ack late = MakeAck(api::SUCCESS);
  token->Done(&late, {});
  // Had the timeout only ended that one Wait without settling the token, this would read SUCCESS.
  EXPECT_EQ(token->Wait(0s).status(), api::FAILURE);
}

TEST(TokenTest, AllWaitersGetTheSameAck) {
  const auto token = NewToken();
  std::vector<api::Ack> got(4);
  {
    // Each thread writes its own slot of a vector that no longer grows, so no lock is needed. The
    // closing brace joins them all before the slots are read.
    std::vector<std::jthread> waiters;
    for (auto& slot : got)
      waiters.emplace_back([&token, &slot] { slot = token->Wait(5s); });
    const api::Ack ack = MakeAck(api::SUCCESS, "done");
    token->Done(&ack, {});
  }
  for (const api::Ack& ack : got)
    EXPECT_EQ(ack.msg(), "done");
}

// A completion is told once, with the Ack: at once when the call has ended already, else when
// it ends, on the completing thread; every completion registered gets the same Ack.
TEST(TokenTest, CompletionsAreToldOnceWhetherRegisteredBeforeOrAfter) {
  const auto token = NewToken();
  // Callbacks run on the completing thread as well as on this one, so the list they share is
  // locked.
  common::Mutex mutex;
  std::vector<std::string> told;
  const auto record = [&](const std::string& who) {
    return [&, who](const api::Ack& ack) {
      const common::MutexLock lock(mutex);
      told.push_back(who + ":" + std::to_string(ack.status()) + ":" + ack.msg());
    };
  };
  token->OnComplete(record("before"));
  std::thread completing([&] {
    const api::Ack sent = MakeAck(api::REJECTED, "no such thing");
    token->Done(&sent, {});
    token->Done(nullptr, common::Error::New("second"));
  });
  // Joining first makes sure the call has ended, so the next registration takes the path that is
  // told at once and the order of entries is fixed.
  completing.join();
  token->OnComplete(record("after"));
  const common::MutexLock lock(mutex);
  EXPECT_EQ(told, (std::vector<std::string>{"before:3:no such thing", "after:3:no such thing"}));
}

}  // namespace
}  // namespace rfid_agent::outbound
