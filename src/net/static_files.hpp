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
#include <vector>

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
// If-Match (412 unless it names `etag`, compared strongly) or else
// If-Unmodified-Since (412 when modified after); If-None-Match (304 when it
// names `etag`, compared weakly, or is "*") or, without it,
// If-Modified-Since (304 when not modified since); then Range
// "bytes=first-last", "bytes=first-" or "bytes=-suffix" (one range; several
// or a malformed header mean the whole file), honoured only when If-Range is
// absent or names `etag` (strongly) or the file's Last-Modified date; a range
// starting at or past the end is 416.
FilePlan plan_file_response(const http::request_header<>& request, std::uint64_t size,
                            std::time_t mtime, std::string_view etag = {});

// Whether a list header (If-Match, If-None-Match) names `etag` or is "*".
// `strong`: a weak tag (W/"...") never matches; otherwise the W/ is ignored.
bool matches_any_tag(std::string_view list, std::string_view etag, bool strong);

// A strong entity tag from what changes whenever the file's content does:
// inode, size and modification time in nanoseconds; `variant` (e.g. "br")
// sets apart the encoded copies of one file.
std::string make_etag(std::uint64_t size, std::int64_t mtime_ns, std::uint64_t inode,
                      std::string_view variant = {});

// Whether a path below the folder names a build output whose name carries a
// hash of its content ("assets/<name>-<hash>.<ext>", the hash 8 or more
// letters, digits, '_' or '-' with at least one digit or capital): such a
// file never changes under its name.
bool is_content_hashed(const std::filesystem::path& relative);
// Cache-Control for a file: a year and immutable for content-hashed files,
// "no-cache" (revalidate every time) for the rest, HTML included, so a page
// never names assets of an earlier build.
std::string_view cache_control_for(const std::filesystem::path& relative);

// The precompressed codings an Accept-Encoding header accepts, best first
// ("br", then "gzip"); "*" accepts both; q=0 refuses one.
std::vector<std::string_view> accepted_codings(std::string_view accept_encoding);

}  // namespace vantro::net::static_files
