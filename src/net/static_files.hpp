#pragma once
// Decisions of the static file service, apart from its sockets: which file a
// request path may name, the content type of a file, and how conditional and
// range headers shape the answer. All pure except `resolve_in_root`, which
// asks the file system where a path really leads. Callable from any thread.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

namespace vantro::net::static_files {

namespace http = boost::beast::http;

// Turns a request target ("/a/b%20c.js?v=1") into a path relative to the
// served folder ("a/b c.js"); empty for the folder itself. Percent escapes
// are decoded per segment. Refused (nullopt): a target that does not start
// with '/', a ".." segment (also written %2e%2e), a segment whose decoded
// form holds '/', '\\' or a NUL byte (%2f, %5c, %00 or a raw backslash), and a
// malformed escape. "." and empty segments are dropped. Pure.
std::optional<std::filesystem::path> sanitize_request_path(std::string_view target);

// The regular file `relative` names below `root`, with every symbolic link
// resolved: a directory stands for its "index.html", and nothing outside the
// real location of `root` is ever returned (a link that leads out counts as
// missing). nullopt when there is no such file or `root` does not exist.
std::optional<std::filesystem::path> resolve_in_root(const std::filesystem::path& root,
                                                     const std::filesystem::path& relative);

// Content type by extension (case-insensitive); text types carry
// "; charset=utf-8". Unknown: application/octet-stream.
std::string_view content_type_for(const std::filesystem::path& file);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT" (seconds since the epoch).
std::string format_http_date(std::time_t when);
// Parses an IMF-fixdate; other date forms are treated as absent (nullopt).
std::optional<std::time_t> parse_http_date(std::string_view text);

// How to answer a GET for a file of `size` bytes last modified at `mtime`
// (whole seconds), given the request's conditional and range headers.
struct FilePlan {
  http::status status = http::status::ok;  // 200, 206, 304, 412 or 416
  std::uint64_t offset = 0;                // first byte to send
  std::uint64_t length = 0;                // bytes to send (0 for 304/412/416)
  std::string content_range;               // for 206 and 416
  friend bool operator==(const FilePlan&, const FilePlan&) = default;
};
// If-Unmodified-Since (412 when modified after), If-Modified-Since (304 when
// not modified since), then Range "bytes=first-last", "bytes=first-" or
// "bytes=-suffix" (one range; several or a malformed header mean the whole
// file), honoured only when If-Range is absent or equals the file's
// Last-Modified date; a range starting at or past the end is 416.
FilePlan plan_file_response(const http::request_header<>& request, std::uint64_t size,
                            std::time_t mtime);

}  // namespace vantro::net::static_files
