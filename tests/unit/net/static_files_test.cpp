// The decisions of the static file service: which paths may be served,
// conditional and range answers, dates and content types.
#include <gtest/gtest.h>

#include <fstream>

#include "net/grpc_web_request.hpp"
#include "net/static_files.hpp"

namespace vantro::net::static_files {
namespace {

namespace fs = std::filesystem;

// Each target maps to the relative path it should yield, or to nullopt for a refusal. The query
// and fragment are dropped, and empty and "." segments collapse. Percent escapes are decoded
// before the ".." check, so an encoded dot pair, slash or backslash still counts as a parent step.
// A NUL, a bad or cut-short escape, a target without a leading slash, and an empty target are
// refused. A leading "//" stays below the folder, and "..." is an ordinary name.
TEST(SanitizeRequestPath, DecodesAndRefusesEverythingThatCouldLeaveTheFolder) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/", ""},
      {"/index.html", "index.html"},
      {"/a/b%20c.js?v=1#top", "a/b c.js"},
      {"//a///./b/", "a/b"},
      {"/%41%62", "Ab"},
      {"/..", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/%2e%2e/etc/passwd", std::nullopt},
      {"/%2E%2E/etc/passwd", std::nullopt},
      {"/.%2e/x", std::nullopt},
      {"/a%2f..%2f..%2fetc", std::nullopt},
      {"/a%2F..", std::nullopt},
      {"/..\\..\\etc\\passwd", std::nullopt},
      {"/a%5c..%5cb", std::nullopt},
      {"/index.html%00.png", std::nullopt},
      {"/bad%zzescape", std::nullopt},
      {"/cut%2", std::nullopt},
      {"etc/passwd", std::nullopt},
      {"http://host/etc/passwd", std::nullopt},
      {"", std::nullopt},
      {"//etc/passwd", "etc/passwd"},  // stays below the folder
      {"/...", "..."},                 // an ordinary name
  };
  for (const auto& [target, expected] : cases) {
    const auto got = sanitize_request_path(target);
    // ASSERT_EQ ends the test when only one side holds a value, so the dereference of expected
    // below only runs when both do; streaming the target names the failing case.
    ASSERT_EQ(got.has_value(), expected.has_value()) << target;
    if (got) {
      EXPECT_EQ(got->string(), *expected) << target;
    }
  }
}

// Each test gets a fresh tree under the temp directory: a www root with files, a sub folder with
// its own index, a noindex folder whose index.html links out, and a sibling outside folder that
// the escaping links point to.
class ResolveInRoot : public ::testing::Test {
 protected:
  ResolveInRoot() {
    // The process id in the name keeps test processes running at the same time apart. remove_all
    // clears whatever an earlier run left behind before the tree is rebuilt.
    base_ = fs::temp_directory_path() / ("vantro-static-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    // create_directories on root()/"sub" also creates root() itself, so the later writes into
    // root() have a folder.
    fs::create_directories(root() / "sub");
    fs::create_directories(root() / "noindex");
    fs::create_directories(base_ / "outside");
    write(root() / "index.html", "home");
    write(root() / "sub" / "index.html", "sub home");
    write(root() / "app.js", "js");
    write(base_ / "outside" / "secret.txt", "secret");
    write(base_ / "outside" / "index.html", "outside home");
    // The links cover four cases: an absolute link to an outside file, a link to the whole outside
    // folder, a relative link that climbs out with "..", and a link that stays inside. Resolution
    // must follow each one to its real target before judging it.
    fs::create_symlink(base_ / "outside" / "secret.txt", root() / "leak.txt");
    fs::create_symlink(base_ / "outside", root() / "leakdir");
    fs::create_symlink("../outside/secret.txt", root() / "relative-leak.txt");
    fs::create_symlink(root() / "app.js", root() / "alias.js");
    fs::create_symlink(base_ / "outside" / "index.html", root() / "noindex" / "index.html");
  }
  // remove_all deletes the links themselves rather than following them, then removes the outside
  // folder with the rest of base_.
  ~ResolveInRoot() override { fs::remove_all(base_); }
  fs::path root() const { return base_ / "www"; }
  // The temporary ofstream is flushed and closed at the end of the full expression, so the file
  // holds its text before the next setup line runs.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  fs::path base_;
};

TEST_F(ResolveInRoot, ServesFilesAndIndexesButNeverLeavesTheFolder) {
  // Expectations are built from the canonical root, so resolve_in_root must return fully resolved
  // real paths; "alias.js" must come back as the real app.js, not as the link.
  const auto real_root = fs::canonical(root());
  // An empty path and a folder name resolve to that folder's index.html. A result is refused when
  // it or any link on the way lands outside the real root, and noindex is refused even though the
  // folder itself is inside. The last two cases show resolve_in_root does its own containment
  // check on input that sanitize_request_path would have refused.
  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {"", real_root / "index.html"},
      {"sub", real_root / "sub" / "index.html"},
      {"app.js", real_root / "app.js"},
      {"alias.js", real_root / "app.js"},  // a link that stays inside
      {"missing.js", std::nullopt},
      {"noindex", std::nullopt},           // its index.html leads out
      {"leak.txt", std::nullopt},
      {"relative-leak.txt", std::nullopt},
      {"leakdir", std::nullopt},
      {"leakdir/secret.txt", std::nullopt},
      {"../outside/secret.txt", std::nullopt},  // even if a caller let ".." through
      {base_ / "outside" / "secret.txt", std::nullopt},  // an absolute path replaces the root
  };
  for (const auto& [relative, expected] : cases) {
    EXPECT_EQ(resolve_in_root(root(), relative), expected) << relative;
  }
  // A root that does not exist yields nullopt rather than an error.
  EXPECT_EQ(resolve_in_root(base_ / "no-such-folder", ""), std::nullopt);
}

// Formatting and parsing are inverse on the fixed "Day, DD Mon YYYY HH:MM:SS GMT" form. The two
// other date layouts, an unknown month name and empty text are not accepted.
TEST(HttpDate, FormatsAndParsesImfFixdate) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), std::nullopt);
  EXPECT_EQ(parse_http_date("Sun, 06 Foo 1994 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(parse_http_date(""), std::nullopt);
}

// The type follows the extension regardless of its case ("APP.JS" is treated as .js) and
// regardless of the directory part. Text types carry a utf-8 charset, and a name without an
// extension falls back to application/octet-stream.
TEST(ContentType, FollowsTheExtension) {
  EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("a/APP.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("x.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("x.wasm"), "application/wasm");
  EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
}

// plan_file_response turns request headers, a file size and a modification time into a FilePlan:
// the status, the first byte to send, how many bytes to send, and the Content-Range text.
TEST(PlanFileResponse, HonoursConditionalAndRangeHeaders) {
  const std::time_t mtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // same equals mtime as an HTTP date; earlier and later are one second before and after it.
  const std::string same = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string later = "Sun, 06 Nov 1994 08:49:38 GMT";
  using S = http::status;
  struct Case {
    std::vector<std::pair<http::field, std::string>> headers;
    // Braced FilePlan values are, in order: status, offset, length, and Content-Range (empty when
    // there is none).
    FilePlan plan;
  };
  const std::uint64_t size = 100;
  // If-Modified-Since at or after mtime gives 304 with nothing to send; an earlier or unparsable
  // date sends everything. If-Unmodified-Since before mtime gives 412, while one equal to mtime
  // lets a range through. If-Range keeps the range only for a date equal to mtime; an earlier date
  // or an entity tag sends the whole file.
  const Case cases[] = {
      {{}, {S::ok, 0, 100, ""}},
      {{{http::field::if_modified_since, same}}, {S::not_modified, 0, 0, ""}},
      {{{http::field::if_modified_since, later}}, {S::not_modified, 0, 0, ""}},
      {{{http::field::if_modified_since, earlier}}, {S::ok, 0, 100, ""}},
      {{{http::field::if_modified_since, "yesterday"}}, {S::ok, 0, 100, ""}},
      {{{http::field::if_unmodified_since, earlier}}, {S::precondition_failed, 0, 0, ""}},
      {{{http::field::if_unmodified_since, same}, {http::field::range, "bytes=0-9"}},
       {S::partial_content, 0, 10, "bytes 0-9/100"}},
      {{{http::field::range, "bytes=10-19"}}, {S::partial_content, 10, 10, "bytes 10-19/100"}},
      {{{http::field::range, "bytes=90-"}}, {S::partial_content, 90, 10, "bytes 90-99/100"}},
      {{{http::field::range, "bytes=-5"}}, {S::partial_content, 95, 5, "bytes 95-99/100"}},
      {{{http::field::range, "bytes=-500"}}, {S::partial_content, 0, 100, "bytes 0-99/100"}},
      {{{http::field::range, "bytes=50-5000"}}, {S::partial_content, 50, 50, "bytes 50-99/100"}},
      {{{http::field::range, "bytes=99-99"}}, {S::partial_content, 99, 1, "bytes 99-99/100"}},
      {{{http::field::range, "bytes=100-"}}, {S::range_not_satisfiable, 0, 0, "bytes */100"}},
      {{{http::field::range, "bytes=-0"}}, {S::range_not_satisfiable, 0, 0, "bytes */100"}},
      {{{http::field::range, "bytes=20-10"}}, {S::ok, 0, 100, ""}},
      {{{http::field::range, "bytes=0-1,5-6"}}, {S::ok, 0, 100, ""}},
      {{{http::field::range, "items=0-1"}}, {S::ok, 0, 100, ""}},
      {{{http::field::range, "bytes=a-b"}}, {S::ok, 0, 100, ""}},
      {{{http::field::range, "bytes=0-9"}, {http::field::if_range, same}},
       {S::partial_content, 0, 10, "bytes 0-9/100"}},
      {{{http::field::range, "bytes=0-9"}, {http::field::if_range, earlier}}, {S::ok, 0, 100, ""}},
      {{{http::field::range, "bytes=0-9"}, {http::field::if_range, "\"some-etag\""}},
       {S::ok, 0, 100, ""}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh GET header, so no header leaks from one case into the next.
    http::request_header<> request;
    request.method(http::verb::get);
    std::string description;
    for (const auto& [field, value] : c.headers) {
      request.set(field, value);
      // description lists every header of the case, so a failure shows which combination was
      // planned wrongly.
      description += std::string(http::to_string(field)) + ": " + value + "; ";
    }
    EXPECT_EQ(plan_file_response(request, size, mtime), c.plan) << description;
  }
  http::request_header<> empty_file;
  // For an empty file even "bytes=0-" cannot be satisfied, because offset 0 is not below size 0.
  empty_file.set(http::field::range, "bytes=0-");
  EXPECT_EQ(plan_file_response(empty_file, 0, mtime).status, S::range_not_satisfiable);
}

}  // namespace
}  // namespace vantro::net::static_files

namespace vantro::net {
namespace {

TEST(Origins, ParseToCanonicalFormOrRefuse) {
  const std::pair<std::string, std::string> good[] = {
      {"http://show.lan:8888", "http://show.lan:8888"},
      {"HTTP://Show.LAN:8888/", "http://show.lan:8888"},
      {"http://show.lan:80", "http://show.lan"},
      {"https://show.lan", "https://show.lan"},
      {"http://[::1]:8888", "http://[::1]:8888"},
      {"http://[FE80::1]", "http://[fe80::1]"},
      {"chrome-extension://abcdef", "chrome-extension://abcdef"},
  };
  for (const auto& [text, canonical] : good) {
    const auto origin = parse_origin(text);
    ASSERT_TRUE(origin) << text;
    EXPECT_EQ(origin_text(*origin), canonical);
  }
  for (const char* bad : {"null", "", "show.lan:8888", "http://", "http://a:0", "http://a:65536",
                          "http://a:8x", "http://a/path", "http://user@a", "http://a?q", "http://[::1",
                          "1http://a", "http://a b"}) {
    EXPECT_FALSE(parse_origin(bad)) << bad;
  }
}

TEST(Origins, ThePagesOwnAndListedOnesAreAllowed) {
  CorsPolicy cors;
  cors.page_port = 8888;
  cors.own_hosts = {"192.168.1.20", "fe80::2"};
  cors.allowed_origins = {"https://dash.example"};
  struct Case {
    const char* origin;
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"http://show.lan:8888", "show.lan:9000", true},     // the name the request used
      {"http://SHOW.lan:8888", "show.LAN", true},
      {"https://show.lan:8888", "show.lan:9000", true},
      {"http://show.lan:8889", "show.lan:9000", false},    // another port
      {"http://other.lan:8888", "show.lan:9000", false},   // another host
      {"http://localhost:8888", "show.lan:9000", true},
      {"http://127.0.0.5:8888", "show.lan:9000", true},
      {"http://[::1]:8888", "show.lan:9000", true},
      {"http://127.0.0.1.evil.test:8888", "show.lan:9000", false},
      {"http://192.168.1.20:8888", "show.lan:9000", true},  // an address of this machine
      {"http://[fe80::2]:8888", "show.lan:9000", true},
      {"http://192.168.1.21:8888", "show.lan:9000", false},
      {"ftp://show.lan:8888", "show.lan:9000", false},
      {"https://dash.example", "show.lan:9000", true},
      {"https://dash.example:443", "show.lan:9000", true},
      {"http://dash.example", "show.lan:9000", false},
      {"null", "show.lan:9000", false},
      {"http://show.lan:8888", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cors.allows(c.origin, c.host), c.allowed) << c.origin << " " << c.host;
  EXPECT_TRUE(CorsPolicy::open().allows("null", ""));
  cors.page_port = 0;  // no page of its own
  EXPECT_FALSE(cors.allows("http://localhost:8888", "localhost"));
}

TEST(EntityTags, ListsMatchWeaklyOrStrongly) {
  const std::string tag = "\"1-2-3\"";
  struct Case {
    const char* list;
    bool weak, strong;
  };
  const Case cases[] = {
      {"\"1-2-3\"", true, true},      {"W/\"1-2-3\"", true, false},   {"*", true, true},
      {"\"x\", \"1-2-3\"", true, true}, {"\"x\" ,W/\"1-2-3\"", true, false}, {"\"x\"", false, false},
      {"1-2-3", false, false},        {"\"1-2-3", false, false},      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_files::matches_any_tag(c.list, tag, false), c.weak) << c.list;
    EXPECT_EQ(static_files::matches_any_tag(c.list, tag, true), c.strong) << c.list;
  }
  EXPECT_NE(static_files::make_etag(10, 5, 1), static_files::make_etag(10, 6, 1));
  EXPECT_NE(static_files::make_etag(10, 5, 1), static_files::make_etag(10, 5, 1, "br"));
}

TEST(ContentHashed, OnlyHashedBuildOutputsAreImmutable) {
  for (const char* yes : {"assets/index-BcD3fG7h.js", "assets/style-a1b2c3d4e5.css", "assets/x-AbC_12-x.js",
                        "assets/index-B-x_Yz12.js"}) {
    EXPECT_TRUE(static_files::is_content_hashed(yes)) << yes;
  }
  for (const char* no : {"index.html", "assets/app.js", "assets/app-1234567.js", "other/index-BcD3fG7h.js",
                         "assets/a-b.c!d*ef.js", "assets/my-component-name.js"}) {
    EXPECT_FALSE(static_files::is_content_hashed(no)) << no;
  }
}

TEST(AcceptEncoding, PicksTheAcceptedCopiesBestFirst) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(static_files::accepted_codings("gzip, deflate, br"), (V{"br", "gzip"}));
  EXPECT_EQ(static_files::accepted_codings("gzip"), (V{"gzip"}));
  EXPECT_EQ(static_files::accepted_codings("BR;q=0.1"), (V{"br"}));
  EXPECT_EQ(static_files::accepted_codings("br;q=0, *"), (V{"gzip"}));
  EXPECT_EQ(static_files::accepted_codings("gzip; q=0.000"), (V{}));
  EXPECT_EQ(static_files::accepted_codings("identity"), (V{}));
  EXPECT_EQ(static_files::accepted_codings(""), (V{}));
}

}  // namespace
}  // namespace vantro::net
