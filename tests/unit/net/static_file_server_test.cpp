// The static file service over real sockets, on a temporary folder with a
// file outside it that no request may ever read.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <fstream>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "ambiguous_requests.hpp"
#include "http_test_client.hpp"
#include "net/static_file_server.hpp"
#include "net/static_files.hpp"

namespace vantro::net {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using testing::HttpConnection;
using testing::http_request;

// Each test gets a fresh tree named by process id: www is the served root. It holds an index at
// the top and in assets, a 36-character app.js, a name with a space, and two symlinks leading out.
// SECRET copies sit beside www and in outside, so any read outside www shows up in a body. Two
// threads run io_ for the whole test.
class StaticFileServerTest : public ::testing::Test {
 protected:
  StaticFileServerTest() {
    // remove_all first clears a tree left by an earlier run with the same pid.
    base_ = fs::temp_directory_path() / ("vantro-files-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(root() / "assets");
    fs::create_directories(base_ / "outside");
    write(root() / "index.html", "<!doctype html><title>home</title>");
    write(root() / "assets" / "index.html", "assets home");
    write(root() / "assets" / "app.js", digits_);
    write(root() / "my file.css", "body{}");
    write(base_ / "outside" / "secret.txt", "SECRET");
    write(base_ / "secret.txt", "SECRET");
    // Links inside the root that lead outside it; the traversal test requires that neither yields
    // a SECRET body.
    fs::create_symlink(base_ / "outside" / "secret.txt", root() / "link.txt");
    fs::create_symlink(base_ / "outside", root() / "linkdir");
    // work_ is constructed before the body runs, so both run() calls keep waiting even while no
    // server exists yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Stops the server, releases the guard, then stops the context so both run() calls return before
  // join(); the tree is removed only after the threads are gone.
  ~StaticFileServerTest() override {
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    fs::remove_all(base_);
  }
  fs::path root() const { return base_ / "www"; }
  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before it is served.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  // Port 0 lets the kernel pick; returns 0 when no server was created.
  unsigned short start(const fs::path& folder, Http1Limits limits = {}, ConnectionCaps caps = {}) {
    boost::system::error_code ec;
    server_ = StaticFileServer::start(io_.get_executor(),
                                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                      folder, ec, limits, caps);
    EXPECT_FALSE(ec) << ec.message();
    return server_ ? server_->local_endpoint().port() : 0;
  }

  // Ten digits plus 26 letters, 36 bytes, the size used by every range case below.
  const std::string digits_ = "0123456789abcdefghijklmnopqrstuvwxyz";
  fs::path base_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<StaticFileServer> server_;
};

TEST_F(StaticFileServerTest, ServesFilesRangesAndConditionalAnswers) {
  const auto port = start(root());
  struct stat st {};
  ASSERT_EQ(::stat((root() / "assets" / "app.js").c_str(), &st), 0);
  // The file's whole-second mtime in HTTP date form; the same text is reused as the If-Range and
  // If-Modified-Since validator.
  const std::string modified = static_files::format_http_date(st.st_mtim.tv_sec);
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  const Case cases[] = {
      {http_request("GET", "/", {}), 200, "<!doctype html><title>home</title>",
       {{"content-type", "text/html; charset=utf-8"}}},
      {http_request("GET", "/assets/", {}), 200, "assets home"},
      {http_request("GET", "/assets", {}), 200, "assets home"},
      {http_request("GET", "/assets/app.js", {}), 200, digits_,
       {{"content-type", "text/javascript; charset=utf-8"},
        {"last-modified", modified},
        {"accept-ranges", "bytes"}}},
      {http_request("GET", "/my%20file.css", {}), 200, "body{}", {{"content-type", "text/css; charset=utf-8"}}},
      {http_request("GET", "/assets/app.js", {"Range: bytes=10-15"}), 206, "abcdef",
       {{"content-range", "bytes 10-15/36"}, {"content-length", "6"}}},
      {http_request("GET", "/assets/app.js", {"Range: bytes=-3"}), 206, "xyz"},
      {http_request("GET", "/assets/app.js", {"Range: bytes=36-"}), 416, "",
       {{"content-range", "bytes */36"}}},
      {http_request("GET", "/assets/app.js", {"Range: bytes=0-3", "If-Range: " + modified}), 206, "0123"},
      {http_request("GET", "/assets/app.js", {"Range: bytes=0-3", "If-Range: Thu, 01 Jan 1970 00:00:00 GMT"}),
       200, digits_},
      {http_request("GET", "/assets/app.js", {"If-Modified-Since: " + modified}), 304, ""},
      {http_request("GET", "/assets/app.js", {"If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT"}), 412, ""},
      {http_request("GET", "/missing.js", {}), 404, "not found\n"},
      {http_request("POST", "/index.html", {}, "x"), 405, "GET and HEAD only\n", {{"allow", "GET, HEAD"}}},
      // HEAD: the head of the GET, and the connection goes on after it.
      {http_request("HEAD", "/assets/app.js", {}), 200, "",
       {{"content-length", "36"}, {"content-type", "text/javascript; charset=utf-8"}, {"last-modified", modified}}},
      {http_request("HEAD", "/missing.js", {}), 404, "", {{"content-length", "10"}}},
      {http_request("GET", "/my%20file.css", {}), 200, "body{}"},
  };
  // All cases share one keep-alive connection, so every answer must be framed exactly; a wrong
  // body length would throw off the parse of the next case.
  HttpConnection connection(port);  // all on one keep-alive connection
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    connection.send(c.request);
    // Requests starting with HEAD make read() skip the body their Content-Length announces; the
    // 404 HEAD expects length 10, the size of "not found\n".
    const auto reply = connection.read(std::chrono::seconds(20), c.request.rfind("HEAD", 0) == 0);
    ASSERT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_FALSE(reply.header("date").empty());
    for (const auto& [name, value] : c.headers) EXPECT_EQ(reply.header(name), value) << name;
  }
}

TEST_F(StaticFileServerTest, ValidatorsCachingAndPrecompressedCopies) {
  const std::string hashed = "/assets/app-AbC_12-x.js";
  write(root() / "assets" / "app-AbC_12-x.js", "ORIGINAL");
  write(root() / "assets" / "app-AbC_12-x.js.gz", "GZ");
  write(root() / "assets" / "app-AbC_12-x.js.br", "BR");
  // A copy older than its file is stale: never served.
  write(root() / "my file.css.gz", "STALE");
  // Access and modification times set to second 1000 of the epoch make the .gz copy older than my
  // file.css, so the last table row must get the plain body.
  const timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "my file.css.gz").c_str(), old_times, 0), 0);
  const auto port = start(root());
  HttpConnection connection(port);
  auto get = [&](const std::string& target, std::vector<std::string> headers) {
    connection.send(http_request("GET", target, headers));
    return connection.read();
  };
  const auto first = get("/assets/app.js", {});
  const auto etag = first.header("etag");
  // The tag must be a strong quoted value, since the cases below build weak W/ variants from it.
  ASSERT_EQ(etag.size() > 2 && etag.front() == '"' && etag.back() == '"', true) << etag;
  EXPECT_EQ(first.header("cache-control"), "no-cache");
  EXPECT_EQ(get("/", {}).header("cache-control"), "no-cache");
  EXPECT_EQ(first.header("vary"), "");  // no copies: nothing varies

  struct Case {
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  // A weak W/ tag satisfies If-None-Match but not If-Range, which falls back to the full body. For
  // Accept-Encoding, q=0 rules a coding out, a higher q wins, and "*" yields br here.
  const Case cases[] = {
      {"/assets/app.js", {"If-None-Match: " + etag}, 304, ""},
      {"/assets/app.js", {"If-None-Match: \"other\", W/" + etag}, 304, ""},
      {"/assets/app.js", {"If-None-Match: *"}, 304, ""},
      // If-None-Match decides alone when both are sent.
      {"/assets/app.js", {"If-None-Match: \"other\"", "If-Modified-Since: " + first.header("last-modified")},
       200, digits_},
      {"/assets/app.js", {"Range: bytes=0-1", "If-Range: " + etag}, 206, "01"},
      {"/assets/app.js", {"Range: bytes=0-1", "If-Range: W/" + etag}, 200, digits_},
      {"/assets/app.js", {"If-Match: " + etag}, 200, digits_},
      {"/assets/app.js", {"If-Match: \"other\""}, 412, ""},
      {hashed, {}, 200, "ORIGINAL"},
      {hashed, {"Accept-Encoding: gzip, deflate"}, 200, "GZ"},
      {hashed, {"Accept-Encoding: gzip;q=0.5, br"}, 200, "BR"},
      {hashed, {"Accept-Encoding: br;q=0, gzip"}, 200, "GZ"},
      {hashed, {"Accept-Encoding: *"}, 200, "BR"},
      {hashed, {"Accept-Encoding: gzip;q=0"}, 200, "ORIGINAL"},
      {"/my%20file.css", {"Accept-Encoding: gzip"}, 200, "body{}"},
  };
  std::set<std::string> tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + (c.headers.empty() ? "" : c.headers.front()));
    const auto reply = get(c.target, c.headers);
    ASSERT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Only the hashed name has copies, so only its rows check the long-lived cache header, Vary
    // and Content-Encoding.
    if (c.target != hashed) continue;
    EXPECT_EQ(reply.header("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(reply.header("vary"), "Accept-Encoding");
    EXPECT_EQ(reply.header("content-type"), "text/javascript; charset=utf-8");
    // The body shows which file was sent: GZ means gzip, BR means br, ORIGINAL means no
    // Content-Encoding.
    const std::string coding = c.body == "GZ" ? "gzip" : c.body == "BR" ? "br" : "";
    EXPECT_EQ(reply.header("content-encoding"), coding);
    tags.insert(reply.header("etag"));
  }
  EXPECT_EQ(tags.size(), 3u);  // each coding is a representation of its own
  // A copy's tag validates that copy only.
  const auto gz = get(hashed, {"Accept-Encoding: gzip"});
  EXPECT_EQ(get(hashed, {"Accept-Encoding: gzip", "If-None-Match: " + gz.header("etag")}).status, 304);
  // With br accepted, the selected copy is br, whose tag differs from the gzip one, so the same
  // If-None-Match gets a full 200.
  EXPECT_EQ(get(hashed, {"Accept-Encoding: br", "If-None-Match: " + gz.header("etag")}).status, 200);
}

// Each ambiguous request gets its own connection, because the server must answer 400 and then
// close; wait_closed checks the close.
TEST_F(StaticFileServerTest, RefusesWhatAProxyCouldReadDifferently) {
  const auto port = start(root());
  for (const auto& [what, request] : testing::ambiguous_requests("/index.html", "text/plain")) {
    SCOPED_TRACE(what);
    HttpConnection connection(port);
    connection.send(request);
    const auto reply = connection.read();
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(connection.wait_closed(std::chrono::seconds(20)));
  }
}

TEST_F(StaticFileServerTest, CapsConnectionsPerAddressAndInTotal) {
  // As the cases below use it: two connections per address and three in total.
  const auto port = start(root(), {}, ConnectionCaps{2, 3});
  auto served = [&](HttpConnection& connection) {
    connection.send(http_request("GET", "/my%20file.css", {}));
    // A refused connection is closed on accept, so read() fails and reports status 0.
    return connection.read().status == 200;
  };
  HttpConnection a(port, "127.0.0.2"), b(port, "127.0.0.2");
  ASSERT_TRUE(served(a));
  ASSERT_TRUE(served(b));
  HttpConnection third_from_a(port, "127.0.0.2");
  EXPECT_FALSE(served(third_from_a));  // closed as soon as accepted
  HttpConnection other(port, "127.0.0.1");
  EXPECT_TRUE(served(other));  // another address still gets in
  HttpConnection beyond_total(port, "127.0.0.3");
  EXPECT_FALSE(served(beyond_total));
  EXPECT_TRUE(served(a));  // those admitted keep being served
}

TEST_F(StaticFileServerTest, AReaderThatStallsIsLetGoAndItsPlaceFreed) {
  write(root() / "big.bin", std::string(16 << 20, 'x'));
  const auto port = start(root(), Http1Limits{std::chrono::seconds(30), std::chrono::seconds(60),
                                              std::chrono::milliseconds(300)},
                          ConnectionCaps{1, 10});
  // A small receive window, never read: the server's writes stop at once.
  asio::io_context io;
  tcp::socket stalled(io);
  stalled.open(tcp::v4());
  // Set before connect, so the small window applies from the first packet.
  stalled.set_option(asio::socket_base::receive_buffer_size(4096));
  stalled.bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  stalled.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(stalled, asio::buffer(http_request("GET", "/big.bin", {})));
  char first[16];
  asio::read(stalled, asio::buffer(first));  // the answer has begun: the place is taken
  // The stalled download held the one place of its address; once it is
  // let go, the address is served again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool served_again = false;
  while (!served_again && std::chrono::steady_clock::now() < deadline) {
    HttpConnection next(port, "127.0.0.2");
    next.send(http_request("GET", "/my%20file.css", {}));
    served_again = next.read().status == 200;
    if (!served_again) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // retry pace only
  }
  EXPECT_TRUE(served_again);
}

TEST_F(StaticFileServerTest, AReaderThatTricklesIsLetGoBeforeTheEndAndReset) {
  const std::size_t size = 16 << 20;
  write(root() / "big.bin", std::string(size, 'x'));
  // No caps are given; the place is watched through open_connections() instead.
  const auto port = start(root(), Http1Limits{std::chrono::seconds(30), std::chrono::seconds(60),
                                              std::chrono::milliseconds(300)});
  asio::io_context io;
  tcp::socket reader(io);
  reader.open(tcp::v4());
  reader.set_option(asio::socket_base::receive_buffer_size(4096));
  reader.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(reader, asio::buffer(http_request("GET", "/big.bin", {})));
  // About 50 kB/s: a block of 64 KiB takes longer than the 300 ms allowed.
  // The server lets the connection go (what the kernel still holds for it
  // drains afterwards) long before the whole file could have been read.
  boost::system::error_code ec;
  std::array<char, 1024> piece{};
  std::size_t got = reader.read_some(asio::buffer(piece), ec);  // the answer has begun
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Reads about 1 KiB every 20 ms, roughly 50 kB/s, until the server holds no connection; ec
  // staying clear shows nothing was cut off before that point.
  while (server_->open_connections() > 0 && !ec && std::chrono::steady_clock::now() < deadline) {
    got += reader.read_some(asio::buffer(piece), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the trickle's pace
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(server_->open_connections(), 0u);
  // Given up on, the connection is reset: the megabytes the kernel queued
  // for it are dropped, not delivered.
  while (!ec) got += reader.read_some(asio::buffer(piece), ec);
  EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
  EXPECT_LT(got, size);
}

// Each target gets a fresh connection, since a 400 may close it. Either refusal code passes, as
// long as no SECRET text comes back in the body.
TEST_F(StaticFileServerTest, NoTraversalAttemptReadsAByteFromOutside) {
  const auto port = start(root());
  const std::string targets[] = {
      "/../secret.txt",          "/assets/../../secret.txt", "/%2e%2e/secret.txt",
      "/%2E%2E/%2e%2e/secret.txt", "/..%2fsecret.txt",        "/assets%2f..%2f..%2fsecret.txt",
      "/..%5csecret.txt",        "/..\\secret.txt",          "/secret.txt%00.html",
      "/link.txt",               "/linkdir/secret.txt",      "/linkdir/",
      "//" + base_.string() + "/secret.txt",                 "/" + (base_ / "outside/secret.txt").string(),
      "http://localhost/../secret.txt",                       "*",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    HttpConnection connection(port);
    connection.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto reply = connection.read();
    EXPECT_TRUE(reply.status == 404 || reply.status == 400) << reply.status;
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
  }
}

// Starting on a folder that does not exist must still succeed, since start() expects no error;
// every path then answers 404 on one connection.
TEST_F(StaticFileServerTest, MissingFolderAnswers404ForEveryPath) {
  const auto port = start(base_ / "no-such-folder");
  HttpConnection connection(port);
  for (const char* target : {"/", "/index.html", "/assets/app.js"}) {
    connection.send(http_request("GET", target, {}));
    EXPECT_EQ(connection.read().status, 404) << target;
  }
}

// A second server on the first one's port returns null with address_in_use in ec, and the first
// keeps answering.
TEST_F(StaticFileServerTest, ReportsABusyPort) {
  const auto port = start(root());
  boost::system::error_code ec;
  auto second = StaticFileServer::start(io_.get_executor(),
                                        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                        root(), ec);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(ec, asio::error::address_in_use);
  HttpConnection connection(port);  // the first one is unaffected
  connection.send(http_request("GET", "/", {}));
  EXPECT_EQ(connection.read().status, 200);
}

}  // namespace
}  // namespace vantro::net
