/*
 * Checks how errors are compared, how a Result gives up its value, and how a MultiError collects
 * and prints several errors. Error::Is is tried on catalogue entries, directly and through a wrap.
 * Result is read when it holds a value and, in death tests, when it does not. MultiError is
 * checked for its numbered text, for skipping null entries, and for appends from several threads
 * at once.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/catalogue.h"
#include "common/multi_error.h"
#include "common/result.h"

namespace rfid_agent::common {
namespace {

TEST(ErrorTest, CatalogueEntriesCompareByIdentityNotText) {
  // Has the text of the catalogue entry but is made separately, so a comparison by text would
  // wrongly match.
  const Error same_text = Error::New("not found");
  EXPECT_EQ(same_text.Message(), ErrNotFound.Message());
  EXPECT_FALSE(same_text.Is(ErrNotFound));
  EXPECT_TRUE(ErrNotFound.Is(ErrNotFound));
  EXPECT_TRUE(Error::Wrap("lookup failed", ErrNotFound).Is(ErrNotFound));
  EXPECT_FALSE(Error().Is(ErrNotFound));
  EXPECT_TRUE(Error().Is(Error()));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  const Result<int> value = 7;
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
  const Result<int> failure = ErrTimedOut;
  ASSERT_FALSE(failure.ok());
  EXPECT_TRUE(failure.error().Is(ErrTimedOut));
}

// Reading the value of a failed Result ends the process with the error's message, also in
// builds without assertions.
TEST(ErrorTest, ResultWithoutValueAbortsOnAccess) {
  const Result<std::string> failure = Error::New("reader busy");
  EXPECT_DEATH((void)failure.value(), "Result holds no value: reader busy");
  EXPECT_DEATH((void)*failure, "Result holds no value: reader busy");
  EXPECT_DEATH((void)failure->size(), "Result holds no value: reader busy");
  EXPECT_DEATH((void)Result<std::string>(ErrTimedOut).value(),
               "Result holds no value: took too long");
}

TEST(MultiErrorTest, MessageTexts) {
  MultiError none;
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(none.Return());

  MultiError one;
  one.Append(Error::New("only one"));
  EXPECT_EQ(one.Message(), "only one");

  MultiError three;
  // Appended as b, a, c but printed as a, b, c: the list is sorted by text, not kept in order of
  // arrival.
  three.Append({Error::New("b"), Error::New("a"), Error::New("c")});
  EXPECT_EQ(three.Message(), "3 Errors:\n 1: a\n 2: b\n 3: c");

  MultiError eleven;
  for (const char* text : {"k", "j", "i", "h", "g", "f", "e", "d", "c", "b", "a"}) {
    eleven.Append(Error::New(text));
  }
  // Numbers are right-aligned to two columns, so " 9:" lines up with "10:".
  EXPECT_EQ(
      eleven.Message(),
      "11 Errors:\n 1: a\n 2: b\n 3: c\n 4: d\n 5: e\n 6: f\n 7: g\n 8: h\n 9: i\n10: j\n11: k");
}

TEST(MultiErrorTest, NullEntriesAreSkippedAndReturnIsASnapshot) {
  MultiError errors;
  errors.Append({Error(), Error()});
  EXPECT_TRUE(errors.Empty());
  EXPECT_FALSE(errors.Return());

  errors.Append({Error::New("first"), Error(), Error::New("second")});
  // Taken while two entries are held; the third, appended afterwards, must not show up in it.
  const Error snapshot = errors.Return();
  errors.Append(Error::New("third"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot.Message(), "2 Errors:\n 1: first\n 2: second");
  EXPECT_NE(snapshot.As<MultiError>(), nullptr);
}

TEST(MultiErrorTest, ConcurrentAppendsAreAllKept) {
  MultiError errors;
  {
    // The threads join when this vector goes out of scope, so the count below is read after all 4
    // × 100 appends.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&errors] {
        for (int i = 0; i < 100; ++i) {
          errors.Append(Error::New("e"));
          (void)errors.Message();
        }
      });
    }
  }
  // "400 Errors:" is 11 characters long, so only the count is compared and not the 400 entries
  // after it.
  EXPECT_EQ(errors.Message().substr(0, 11), "400 Errors:");
}

}  // namespace
}  // namespace rfid_agent::common
