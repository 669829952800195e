#include "core/result.hpp"

#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace vantro::core {
namespace {

enum class Kind { Refused, Broken };
using TestError = Error<Kind>;

// An error with variants, as the LED link has: a Result takes each variant
// where it takes the error.
struct Timeout {};
struct Garbled {
  std::string what;
};
struct LinkError {
  LinkError(Timeout t) : v(t) {}             // NOLINT
  LinkError(Garbled g) : v(std::move(g)) {}  // NOLINT
  std::variant<Timeout, Garbled> v;
};

// A Status used as a bool would read backwards in code written when a status
// was an optional error; it must not compile.
static_assert(!std::is_constructible_v<bool, Status<TestError>>);
static_assert(std::is_constructible_v<bool, Result<int, TestError>>);

Status<LinkError> read_link(bool garbled) {
  if (garbled) return Garbled{"checksum"};
  return {};
}

Result<std::unique_ptr<int>, LinkError> open_link(bool times_out) {
  if (times_out) return Timeout{};
  return std::make_unique<int>(7);
}

TEST(Result, SuccessAndFailureCarryWhatTheySay) {
  Status<TestError> done;
  EXPECT_TRUE(done.ok());

  Status<TestError> refused = TestError{Kind::Refused, "no room"};
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::Refused);
  EXPECT_EQ(refused.error().message, "no room");

  Result<int, TestError> value = 3;
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(value);
  EXPECT_EQ(value.value(), 3);

  Result<int, TestError> broken = TestError{Kind::Broken, "gone"};
  EXPECT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Kind::Broken);
}

TEST(Result, TakesTheVariantsOfItsErrorAndMoveOnlyValues) {
  EXPECT_TRUE(read_link(false).ok());
  auto garbled = read_link(true);
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(std::get<Garbled>(garbled.error().v).what, "checksum");

  auto opened = open_link(false);
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<int> taken = std::move(opened).value();
  EXPECT_EQ(*taken, 7);
  EXPECT_TRUE(std::holds_alternative<Timeout>(open_link(true).error().v));
}

}  // namespace
}  // namespace vantro::core
