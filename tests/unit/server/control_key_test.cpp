// The control key check: which authorization values pass, and the secret
// comparison at the lengths where a naive one goes wrong.
#include <gtest/gtest.h>

#include "server/control_key.hpp"

namespace vantro {
namespace {

using namespace std::literals;

// same_secret must compare whole lengths: a prefix, a longer value, or an empty value against a
// non-empty one all differ, while two empty values match. The sv literals keep the bytes after an
// embedded NUL, so a comparison stopping at the NUL would call the last pair equal.
TEST(ControlKey, SameSecret) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"key", "key", true},
      {"key", "kez", false},
      {"key", "ke", false},     // a prefix
      {"key", "keyy", false},   // longer
      {"key", "", false},
      {"", "", true},
      {"a\0b"sv, "a\0c"sv, false},  // bytes after a NUL count
  };
  for (const auto& c : cases) EXPECT_EQ(same_secret(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// The scheme word "Bearer" matches in any case and may be followed by several spaces, but the key
// must match exactly, with no trailing space. With two authorization entries, a wrong first one
// does not hide a right second one. Only cases with no authorization entry at all count as
// missing.
TEST(ControlKey, AuthorizationValues) {
  const std::string key = "s3cret";
  struct Case {
    Metadata md;
    grpc::StatusCode code;
    bool missing;
  } cases[] = {
      {{{"authorization", "Bearer s3cret"}}, grpc::StatusCode::OK, false},
      {{{"authorization", "bearer s3cret"}}, grpc::StatusCode::OK, false},
      {{{"authorization", "Bearer   s3cret"}}, grpc::StatusCode::OK, false},
      {{{"authorization", "Bearer x"}, {"authorization", "Bearer s3cret"}}, grpc::StatusCode::OK, false},
      {{}, grpc::StatusCode::UNAUTHENTICATED, true},
      {{{"session-token", "Bearer s3cret"}}, grpc::StatusCode::UNAUTHENTICATED, true},
      {{{"authorization", ""}}, grpc::StatusCode::UNAUTHENTICATED, false},
      {{{"authorization", "s3cret"}}, grpc::StatusCode::UNAUTHENTICATED, false},
      {{{"authorization", "Bearers3cret"}}, grpc::StatusCode::UNAUTHENTICATED, false},
      {{{"authorization", "Basic s3cret"}}, grpc::StatusCode::UNAUTHENTICATED, false},
      {{{"authorization", "Bearer s3cret "}}, grpc::StatusCode::UNAUTHENTICATED, false},
      {{{"authorization", "Bearer S3CRET"}}, grpc::StatusCode::UNAUTHENTICATED, false},
      {{{"authorization", "Bearer "}}, grpc::StatusCode::UNAUTHENTICATED, false},
  };
  for (const auto& c : cases) {
    auto status = check_control_key(key, c.md);
    // The first metadata value labels each failure, or "(none)" when the case has no metadata.
    std::string shown = c.md.empty() ? "(none)" : c.md.begin()->second;
    EXPECT_EQ(status.error_code(), c.code) << shown;
    if (c.code != grpc::StatusCode::OK) {
      // The "missing control key" message is kept for absent entries; a present but wrong value
      // must get a different message.
      EXPECT_EQ(status.error_message().starts_with("missing control key"), c.missing) << shown;
      EXPECT_EQ(status.error_message().find(key), std::string::npos) << "the message never holds the key";
    }
  }
}

}  // namespace
}  // namespace vantro
