// What a browser sends to the front-end port: the bytes of an HTTP/1.1
// request, parsed with the file service's settings. Its target goes through
// the path sanitising and the resolution below a served folder that holds
// links leading out of it; its conditional and range headers through the
// answer planning.
//
// Checks besides "no crash, no sanitizer report":
// - a sanitised path is relative and holds no "..", ".", empty, or
//   separator-bearing component;
// - a resolved file is a regular file inside the real served folder: no
//   request reaches the secret file next to it, through links or otherwise;
// - a planned answer never sends a byte outside the file;
// - a date the parser accepts prints and parses back to the same time.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/static_files.hpp"

namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace sf = vantro::net::static_files;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "static_path: %s\n", what);
  std::abort();
}

fs::path g_top;   // the temporary folder
fs::path g_root;  // the served folder inside it (real path)

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// top/
//   secret.txt
//   www/  index.html app.js "a b.css" sub/index.html sub/page.html empty/
//         out.txt -> ../secret.txt   up -> ..   loop -> loop   in.js -> app.js
//         sub/back -> ../..   sub/dir -> ../sub   gone -> missing
void make_tree() {
  char tmpl[] = "/tmp/vantro-fuzz-static-XXXXXX";
  if (!::mkdtemp(tmpl)) fail("cannot make a temporary folder");
  g_top = tmpl;
  const fs::path www = g_top / "www";
  fs::create_directories(www / "sub");
  fs::create_directories(www / "empty");
  write_file(g_top / "secret.txt", "secret");
  write_file(www / "index.html", "<!doctype html>");
  write_file(www / "app.js", "export {}");
  write_file(www / "a b.css", "body{}");
  write_file(www / "sub" / "index.html", "sub");
  write_file(www / "sub" / "page.html", "page");
  fs::create_symlink("../secret.txt", www / "out.txt");
  fs::create_symlink("..", www / "up");
  fs::create_symlink("loop", www / "loop");
  fs::create_symlink("app.js", www / "in.js");
  fs::create_symlink("../..", www / "sub" / "back");
  fs::create_symlink("../sub", www / "sub" / "dir");
  fs::create_symlink("missing", www / "gone");
  g_root = fs::canonical(www);
}

void remove_tree() {
  std::error_code ec;
  if (!g_top.empty()) fs::remove_all(g_top, ec);
}

bool inside(const fs::path& base, const fs::path& p) {
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end(); ++b, ++q) {
    if (q == p.end() || *b != *q) return false;
  }
  return true;
}

void check_path(std::string_view target) {
  const auto relative = sf::sanitize_request_path(target);
  if (!relative) return;
  if (relative->is_absolute() || relative->has_root_path()) fail("a sanitised path is not relative");
  for (const auto& part : *relative) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == "..") fail("a sanitised path holds a dot or empty component");
    if (s.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) fail("a component holds a separator");
  }
  const auto file = sf::resolve_in_root(g_root, *relative);
  if (!file) return;
  if (!inside(g_root, *file)) fail("a resolved file lies outside the served folder");
  std::error_code ec;
  if (!fs::is_regular_file(*file, ec)) fail("a resolved path is not a regular file");
  if (file->filename() == "secret.txt") fail("the secret file was reached");
  (void)sf::content_type_for(*file);
}

void check_date(std::string_view text) {
  const auto t = sf::parse_http_date(text);
  if (!t) return;
  const std::string printed = sf::format_http_date(*t);
  const auto again = sf::parse_http_date(printed);
  if (!again || *again != *t) fail("a date does not survive printing");
}

void check_plan(const http::request_header<>& request, std::uint64_t size, std::time_t mtime) {
  const sf::FilePlan plan = sf::plan_file_response(request, size, mtime);
  switch (plan.status) {
    case http::status::ok:
      if (plan.offset != 0 || plan.length != size) fail("a whole answer that is not the whole file");
      break;
    case http::status::partial_content:
      if (plan.length == 0 || plan.offset >= size || plan.length > size - plan.offset) {
        fail("a range outside the file");
      }
      if (plan.content_range != "bytes " + std::to_string(plan.offset) + "-" +
                                    std::to_string(plan.offset + plan.length - 1) + "/" + std::to_string(size)) {
        fail("Content-Range does not match the range sent");
      }
      break;
    case http::status::not_modified:
    case http::status::precondition_failed:
    case http::status::range_not_satisfiable:
      if (plan.length != 0) fail("a body planned for an answer without one");
      break;
    default: fail("an unexpected status");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_tree();
  std::atexit(remove_tree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The raw bytes as a target, whatever the HTTP parser would say of them.
  check_path(bytes);

  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  std::string_view rest = bytes;
  while (!rest.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec || used == 0) break;
    rest.remove_prefix(used);
  }
  if (!parser.is_header_done()) return 0;
  const auto& request = parser.get().base();
  check_path(request.target());
  for (const auto field : {http::field::if_modified_since, http::field::if_unmodified_since, http::field::if_range}) {
    check_date(request[field]);
  }
  constexpr std::time_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  for (const std::uint64_t file_size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000},
                                        std::uint64_t{0xFFFFFFFFFFFFFFFFull}}) {
    check_plan(request, file_size, kMtime);
  }
  return 0;
}
