// The static file service over real sockets, on a temporary folder with a
// file outside it that no request may ever read.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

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

class StaticFileServerTest : public ::testing::Test {
 protected:
  StaticFileServerTest() {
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
    fs::create_symlink(base_ / "outside" / "secret.txt", root() / "link.txt");
    fs::create_symlink(base_ / "outside", root() / "linkdir");
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~StaticFileServerTest() override {
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    fs::remove_all(base_);
  }
  fs::path root() const { return base_ / "www"; }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  unsigned short start(const fs::path& folder) {
    boost::system::error_code ec;
    server_ = StaticFileServer::start(io_.get_executor(),
                                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                      folder, ec);
    EXPECT_FALSE(ec) << ec.message();
    return server_ ? server_->local_endpoint().port() : 0;
  }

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
      {http_request("POST", "/index.html", {}, "x"), 405, "GET only\n", {{"allow", "GET"}}},
      {http_request("HEAD", "/index.html", {}), 405, ""},
  };
  HttpConnection connection(port);  // all on one keep-alive connection
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    connection.send(c.request);
    const auto reply = connection.read();
    ASSERT_EQ(reply.status, c.status);
    if (c.request.rfind("HEAD", 0) != 0) {
      EXPECT_EQ(reply.body, c.body);
    }
    for (const auto& [name, value] : c.headers) EXPECT_EQ(reply.header(name), value) << name;
    if (c.request.rfind("HEAD", 0) == 0) break;  // the body of a HEAD answer is ambiguous
  }
}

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

TEST_F(StaticFileServerTest, MissingFolderAnswers404ForEveryPath) {
  const auto port = start(base_ / "no-such-folder");
  HttpConnection connection(port);
  for (const char* target : {"/", "/index.html", "/assets/app.js"}) {
    connection.send(http_request("GET", target, {}));
    EXPECT_EQ(connection.read().status, 404) << target;
  }
}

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
