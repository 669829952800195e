#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "server/metadata.hpp"
#include "server/registry.hpp"

using namespace vantro;

namespace {
std::string always_aaaa() { return "aaaa"; }
int draws = 0;
std::string counting_aaaa() {
  ++draws;
  return "aaaa";
}
}  // namespace

TEST(Registry, NewSessionLimitsAndCollisions) {
  Registry registry;
  Config config;
  auto first = new_session(registry, config, &always_aaaa);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().token(), "aaaa");

  draws = 0;
  auto again = new_session(registry, config, &counting_aaaa);
  EXPECT_EQ(again.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(again.error().error_message(), "failed to generate a new session token");
  EXPECT_EQ(draws, 100);

  config.max_sessions = 1;
  auto limited = new_session(registry, config);
  EXPECT_EQ(limited.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(limited.error().error_message(), "maximum number of sessions (1) exceeded");

  // Get-or-create takes any text and skips the limit.
  std::unique_lock lock(registry.mutex);
  auto s = registry.get_or_create_locked(make_session_token("ABC 1!"));
  EXPECT_EQ(s->token.token(), "ABC 1!");
  EXPECT_EQ(registry.sessions.size(), 2u);
  EXPECT_EQ(registry.get_or_create_locked(make_session_token("ABC 1!")), s);
}

TEST(Registry, ConcurrentCreationKeepsTheLimitAndGivesEveryClientItsOwnSession) {
  Registry registry;
  Config config;
  config.max_sessions = 600;
  std::mutex m;
  std::vector<std::string> created;
  std::atomic<int> refused{0};
  std::atomic<bool> creating{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto s = new_session(registry, config);
        if (s.ok()) {
          std::lock_guard lock(m);
          created.push_back(s.value().token());
        } else {
          EXPECT_EQ(s.error().error_code(), grpc::StatusCode::UNAVAILABLE);
          ++refused;
        }
      }
    });
  }
  std::thread reader([&] {
    // Look sessions up while they are being created.
    while (creating) {
      std::string token;
      {
        std::lock_guard lock(m);
        if (!created.empty()) token = created.back();
      }
      if (!token.empty()) {
        EXPECT_TRUE(registry.lookup(make_session_token(token)).ok()) << token;
      }
    }
  });
  for (auto& t : threads) t.join();
  creating = false;
  reader.join();
  EXPECT_EQ(created.size(), 600u);
  EXPECT_EQ(refused.load(), 200);
  EXPECT_EQ(std::set<std::string>(created.begin(), created.end()).size(), 600u);
  EXPECT_EQ(registry.sessions.size(), 600u);
}

// Without max_sessions the ceiling holds: a new session takes the place of
// the unused session named least recently, never one a viewer, controller
// or node still holds, and is refused when there is none.
TEST(Registry, AtTheCeilingTheLeastRecentlyNamedUnusedSessionMakesRoom) {
  Registry registry;
  Config config;
  config.session_ceiling = 4;
  config.viewer_timeout = 0;  // unnamed since now will do
  std::map<std::string, std::shared_ptr<Session>> s;
  {
    std::unique_lock lock(registry.mutex);
    for (const char* t : {"aaaa", "bbbb", "cccc", "dddd"}) s[t] = registry.get_or_create_locked(make_session_token(t));
    s["aaaa"]->touch();  // named last: kept over cccc
  }
  s["bbbb"]->viewers.map[make_instance_id("1")] = std::make_shared<Viewer>();  // a record waiting for its viewer
  s["dddd"]->controllers.map[make_instance_id("c")] = std::make_shared<Controller>();

  auto made = new_session(registry, config, [] { return std::string("eeee"); });
  ASSERT_TRUE(made.ok()) << made.error().error_message();
  std::set<std::string> left;
  for (const auto& [t, session] : registry.sessions) left.insert(t.token());
  EXPECT_EQ(left, (std::set<std::string>{"aaaa", "bbbb", "dddd", "eeee"}));
  EXPECT_TRUE(s["cccc"]->closed.load());  // a controller call that found it adds nothing to it

  // Named more recently than the time a viewer may stay away: kept.
  config.viewer_timeout = 3600;
  auto refused = new_session(registry, config, [] { return std::string("ffff"); });
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error().error_message(), "too many sessions (4); try again later");
  // A set limit replaces the ceiling, with its own refusal.
  config.max_sessions = 4;
  config.viewer_timeout = 0;
  EXPECT_EQ(new_session(registry, config).error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(registry.sessions.size(), 4u);
}

TEST(Registry, RandomTokensAreFourLowerCaseLettersCoveringTheAlphabet) {
  std::map<char, int> seen;
  for (int i = 0; i < 2000; ++i) {
    auto t = random_session_token();
    ASSERT_EQ(t.size(), 4u);
    for (char c : t) {
      ASSERT_TRUE(c >= 'a' && c <= 'z') << t;
      ++seen[c];
    }
  }
  EXPECT_EQ(seen.size(), 26u);
  for (auto& [c, n] : seen) EXPECT_GT(n, 150) << c;  // 8000 letters: ~308 each
}

// A forwarder that gives up removes its own record only: not a newer one
// registered under the same id after a Disconnect, and nothing once gone.
TEST(Registry, ErasingAViewerRecordRemovesOnlyThatRecord) {
  ViewerMap viewers;
  const auto id = make_instance_id("1");
  auto old_record = std::make_shared<Viewer>();
  std::weak_ptr<Viewer> old_handle = old_record;
  viewers.map[id] = old_record;
  auto newer = std::make_shared<Viewer>();
  viewers.map[id] = newer;  // replaced: Disconnect, then Connect again
  old_record.reset();
  EXPECT_FALSE(erase_viewer_record(viewers, id, old_handle));
  EXPECT_EQ(viewers.map.at(id), newer);

  EXPECT_TRUE(erase_viewer_record(viewers, id, newer));
  EXPECT_TRUE(viewers.map.empty());
  EXPECT_FALSE(erase_viewer_record(viewers, id, newer));
}

TEST(Metadata, ReadingRules) {
  Metadata md{{"session-token", "abcd"}, {"instance-id", "007"}, {"bad", "caf\xc3\xa9"}, {"ctl", "a\x01"},
              {"empty", ""}, {"space", "0 07"}, {"tab", "07\t"}, {"punct", "!~"}, {"edge", " ~"}};
  struct Case {
    std::string key;
    bool ok;
    std::string text;
  } cases[] = {
      {"session-token", true, "abcd"},
      {"instance-id", true, "007"},  // as sent
      {"punct", true, "!~"},         // the ends of printable ASCII
      {"space", true, "0 07"},
      {"edge", true, " ~"},           // not trimmed
      {"missing", false, "missing \"missing\" metadata"},
      {"bad", false, "failed to decode \"bad\" metadata"},
      {"ctl", false, "failed to decode \"ctl\" metadata"},
      {"empty", false, "failed to decode \"empty\" metadata"},
      {"tab", false, "failed to decode \"tab\" metadata"},
  };
  for (const auto& c : cases) {
    auto r = get_metadata(md, c.key);
    EXPECT_EQ(r.ok(), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(r.value(), c.text);
    } else {
      EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(r.error().error_message(), c.text);
    }
  }
  auto none = extract_session_instance(Metadata{{"instance-id", "1"}});
  EXPECT_EQ(none.error().error_message(), "missing \"session-token\" metadata");
  auto both = extract_session_instance(md);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both.value().second.id(), "007");

  // Optional: absence is no error, a bad value still is.
  auto absent = get_optional_metadata(md, "missing");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value());
  EXPECT_EQ(*get_optional_metadata(md, "session-token").value(), "abcd");
  EXPECT_EQ(get_optional_metadata(md, "empty").error().error_message(), "failed to decode \"empty\" metadata");
}
