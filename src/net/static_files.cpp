/*
 * Turns a request target into a real file below the served folder, and decides how to answer for
 * it. sanitize_request_path works on the text alone and feeds resolve_in_root, which is the only
 * function that reads the file system. The remaining functions pick headers for the file: its
 * content type, HTTP dates, entity tags, Cache-Control and the accepted precompressed codings.
 * plan_file_response runs the conditional checks before any Range handling, so a 304 or 412 wins
 * over a 206. The day and month tables are constant and shared by date formatting and parsing, and
 * there is no other shared state.
 */
#include "net/static_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace vantro::net::static_files {
namespace fs = std::filesystem;

namespace {

// Gives 0 to 15 for a hex digit of either case, and -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    // An escape needs two more characters: in "a%2" (size 3), i is 1 and i+2 is 3, so the text is
    // refused.
    if (i + 2 >= segment.size()) return std::nullopt;
    const int hi = hex_digit(segment[i + 1]), lo = hex_digit(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The decoded byte may be anything, '/' and NUL included; sanitize_request_path checks the
    // decoded segment for these.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Compares whole path elements, not characters, so "/srv/www" does not contain "/srv/www2". A
// target equal to base counts as within.
bool within(const fs::path& base, const fs::path& target) {
  auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  return b == base.end();
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits. A sign, a space, a trailing "a" or a value above 2^64-1 (out of
  // range in from_chars) gives nullopt.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Strips only spaces and tabs, the whitespace allowed in header values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), as std::tm counts them.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::optional<fs::path> sanitize_request_path(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  // The query and fragment are cut before decoding, so an escaped "%3F" stays part of the name.
  target = target.substr(0, target.find_first_of("?#"));
  fs::path relative;
  while (!target.empty()) {
    target.remove_prefix(1);  // the '/'
    const auto end = target.find('/');
    const auto raw = target.substr(0, end);
    target.remove_prefix(end == std::string_view::npos ? target.size() : end);
    auto segment = percent_decode(raw);
    if (!segment) return std::nullopt;
    // The check runs after decoding, so %2f cannot join two segments. The explicit length 3 keeps
    // the NUL in the set, which a plain literal would end at.
    if (segment->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    // Tested after decoding, so "%2e%2e" is refused as well.
    if (*segment == "..") return std::nullopt;
    if (segment->empty() || *segment == ".") continue;
    relative /= *segment;
  }
  // "/" alone yields an empty path, which stands for the folder itself.
  return relative;
}

std::optional<fs::path> resolve_in_root(const fs::path& root, const fs::path& relative) {
  std::error_code ec;
  // canonical fails on a path that does not exist, so a missing root or file ends here as nullopt.
  // It also resolves links before the within check.
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::canonical(base / relative, ec);
  if (ec || !within(base, target)) return std::nullopt;
  if (fs::is_directory(target, ec)) {
    // Canonicalized again, because index.html may itself be a link that leads out of the folder.
    target = fs::canonical(target / "index.html", ec);
    if (ec || !within(base, target)) return std::nullopt;
  }
  // Refuses anything that is not a regular file, such as a socket or a directory without
  // index.html.
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

std::string_view content_type_for(const fs::path& file) {
  // The extension includes the dot, and is empty for a name without one. It is lowercased, so
  // ".PNG" finds image/png.
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

std::string format_http_date(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char out[40];
  // The longest output is 29 characters, well inside the 40-byte buffer. gmtime_r is the POSIX
  // call and reads `when` as UTC.
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  text = trim(text);
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // Returns -1 on a non-digit, which the range checks below then refuse.
  auto num = [&](std::size_t pos, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  std::tm tm{};
  tm.tm_mday = num(5, 2);
  const auto month = text.substr(8, 3);
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (month == kMonths[static_cast<std::size_t>(i)]) tm.tm_mon = i;
  }
  const int year = num(12, 4);
  tm.tm_hour = num(17, 2);
  tm.tm_min = num(20, 2);
  tm.tm_sec = num(23, 2);
  // Seconds may reach 60 to allow a leap second. A year before 1970 is refused.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0 || year < 1970 || tm.tm_hour < 0 ||
      tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60 ||
      text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  // timegm reads the fields as UTC.
  return timegm(&tm);
}

namespace {

// Each entity tag of a list header ("*" stands for any); false for a
// malformed list.
template <class Visit>
bool for_each_tag(std::string_view list, Visit visit) {
  list = trim(list);
  while (!list.empty()) {
    std::string_view tag;
    if (list.front() == '*') {
      tag = list.substr(0, 1);
    } else {
      // A weak tag keeps its "W/" prefix inside `tag`, so the caller sees W/"x" whole.
      const std::size_t open = list.starts_with("W/") ? 2 : 0;
      if (list.size() <= open || list[open] != '"') return false;
      const auto close = list.find('"', open + 1);
      if (close == std::string_view::npos) return false;
      tag = list.substr(0, close + 1);
    }
    // Stops at the first tag `visit` accepts, so a list that is malformed further on still
    // matches.
    if (visit(tag)) return true;
    list = trim(list.substr(tag.size()));
    if (list.empty()) break;
    // After each tag only a comma or the end may follow: in `"a" "b"` the second tag makes the
    // list malformed.
    if (list.front() != ',') return false;
    list = trim(list.substr(1));
  }
  return false;
}

std::string_view opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

}  // namespace

bool matches_any_tag(std::string_view list, std::string_view etag, bool strong) {
  // With no etag nothing matches, not even "*".
  if (etag.empty()) return false;
  return for_each_tag(list, [&](std::string_view tag) {
    if (tag == "*") return true;
    // The strong comparison needs identical text and a listed tag that is not weak.
    if (strong) return tag == etag && !tag.starts_with("W/");
    // The weak comparison drops "W/" on both sides, so W/"x" matches "x".
    return opaque(tag) == opaque(etag);
  });
}

std::string make_etag(std::uint64_t size, std::int64_t mtime_ns, std::uint64_t inode,
                      std::string_view variant) {
  char text[80];
  // Example: inode 0x1a, size 1024 and mtime_ns 16 with variant "br" give "1a-400-10-br" in
  // quotes. At most 16+1+16+1+16+1+16+2 = 69 characters, so the 80-byte buffer is not cut short.
  const int n = std::snprintf(text, sizeof text, "\"%llx-%llx-%llx%s%.*s\"",
                              static_cast<unsigned long long>(inode), static_cast<unsigned long long>(size),
                              static_cast<unsigned long long>(mtime_ns), variant.empty() ? "" : "-",
                              static_cast<int>(std::min<std::size_t>(variant.size(), 16)), variant.data());
  return std::string(text, static_cast<std::size_t>(n));
}

bool is_content_hashed(const std::filesystem::path& relative) {
  auto it = relative.begin();
  // Only the first component is tested, so files in folders below assets qualify too.
  if (it == relative.end() || *it != "assets") return false;
  // The hash is base64url: letters, digits, '_' and '-', eight or more, and
  // almost always with a digit or a capital (which a plain word lacks).
  const std::string stem = relative.stem().string();
  // Each dash is tried as the start of the hash. "index-4f2a9c1e" gives "4f2a9c1e": eight
  // characters, with digits, so it counts.
  for (auto dash = stem.find('-'); dash != std::string::npos; dash = stem.find('-', dash + 1)) {
    const std::string_view hash = std::string_view(stem).substr(dash + 1);
    // Each later dash leaves a shorter suffix, so once one is under 8 characters no later one can
    // pass.
    if (hash.size() < 8) break;
    const bool alphabet = std::all_of(hash.begin(), hash.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
    const bool marked = std::any_of(hash.begin(), hash.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c));
    });
    if (alphabet && marked) return true;
  }
  return false;
}

std::string_view cache_control_for(const std::filesystem::path& relative) {
  // 31536000 seconds is 365 days.
  if (is_content_hashed(relative)) return "public, max-age=31536000, immutable";
  return "no-cache";
}

std::vector<std::string_view> accepted_codings(std::string_view accept_encoding) {
  // q-values matter only as zero (refused) or not: the smaller coding is
  // always preferred among those accepted.
  bool br = false, gzip = false, any = false, br_zero = false, gzip_zero = false;
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semi = item.find(';');
    std::string name(trim(item.substr(0, semi)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    bool zero = false;
    if (semi != std::string_view::npos) {
      std::string params(trim(item.substr(semi + 1)));
      std::erase_if(params, [](char c) { return c == ' ' || c == '\t'; });
      if (params.size() >= 3 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
        const auto q = std::string_view(params).substr(2);
        // Zero means only '0' and '.', as in "0" or "0.000"; "0.5" is not zero. The size check
        // ensures the value is not empty.
        zero = q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (name == "br") (zero ? br_zero : br) = true;
    if (name == "gzip" || name == "x-gzip") (zero ? gzip_zero : gzip) = true;
    // "*;q=0" changes nothing; a coding is refused only by naming it with q=0.
    if (name == "*" && !zero) any = true;
  }
  std::vector<std::string_view> out;
  // An explicit q=0 wins over "*" and over any listing of the same coding. The order of the output
  // does not follow the header.
  if ((br || any) && !br_zero) out.push_back("br");
  if ((gzip || any) && !gzip_zero) out.push_back("gzip");
  return out;
}

namespace {

// The answer the conditional headers call for instead of the file: 412 when
// a precondition fails, 304 when the client's copy is current.
std::optional<FilePlan> conditional_answer(const http::request_header<>& request, std::time_t mtime,
                                           std::string_view etag) {
  // If-Match is compared strongly, as a range or write needs exact bytes.
  if (request.count(http::field::if_match) && !matches_any_tag(request[http::field::if_match], etag, true)) {
    return FilePlan{http::status::precondition_failed, 0, 0, {}};
  }
  // An unparsable or absent date is nullopt and so ignored. The check applies only when If-Match
  // is absent.
  if (auto since = parse_http_date(request[http::field::if_unmodified_since]);
      since && !request.count(http::field::if_match)) {
    if (mtime > *since) return FilePlan{http::status::precondition_failed, 0, 0, {}};
  }
  if (request.count(http::field::if_none_match)) {
    // Takes the place of If-Modified-Since when both are sent.
    if (matches_any_tag(request[http::field::if_none_match], etag, false)) {
      return FilePlan{http::status::not_modified, 0, 0, {}};
    }
  } else if (auto since = parse_http_date(request[http::field::if_modified_since])) {
    // mtime counts whole seconds, the precision of an HTTP date, so a file dated exactly `since`
    // is not modified.
    if (mtime <= *since) return FilePlan{http::status::not_modified, 0, 0, {}};
  }
  return std::nullopt;
}

// Whether If-Range, when sent, still names this file (by its strong tag or
// its exact date).
bool if_range_holds(const http::request_header<>& request, std::time_t mtime, std::string_view etag) {
  if (!request.count(http::field::if_range)) return true;
  const auto condition = trim(request[http::field::if_range]);
  // A tag is compared as exact text with the etag, with no weak comparison.
  if (condition.starts_with('"') || condition.starts_with("W/")) return !etag.empty() && condition == etag;
  auto date = parse_http_date(condition);
  // Only the exact Last-Modified second holds; a later date does not.
  return date && *date == mtime;
}

// One byte range ("first-last", "first-" or "-suffix") of a file of `size`
// bytes; the whole file for a range it cannot read.
FilePlan range_plan(std::string_view spec, std::uint64_t size) {
  const FilePlan whole{http::status::ok, 0, size, {}};
  // Several ranges are not served; the whole file goes out as 200.
  if (spec.find(',') != std::string_view::npos) return whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const auto first_text = trim(spec.substr(0, dash));
  const auto last_text = trim(spec.substr(dash + 1));
  const FilePlan unsatisfiable{http::status::range_not_satisfiable, 0, 0,
                               "bytes */" + std::to_string(size)};
  std::uint64_t first = 0, last = 0;
  if (first_text.empty()) {
    const auto suffix = parse_number(last_text);
    if (!suffix) return whole;
    // "-0", or any suffix of an empty file, selects no bytes and gives 416.
    if (*suffix == 0 || size == 0) return unsatisfiable;
    // Size 1000 with "-300" gives bytes 700 to 999. A suffix larger than the file starts at 0.
    first = size - std::min(*suffix, size);
    last = size - 1;
  } else {
    const auto a = parse_number(first_text);
    if (!a) return whole;
    first = *a;
    if (last_text.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      const auto b = parse_number(last_text);
      if (!b || *b < first) return whole;
      // An end past the file is clamped: "500-5000" on 1000 bytes ends at 999.
      last = std::min(*b, size == 0 ? 0 : size - 1);
    }
    // A start at or beyond the end is 416, so every range of an empty file is as well.
    if (first >= size) return unsatisfiable;
  }
  // Example: "0-499" on 1000 bytes gives offset 0, length 500 and "bytes 0-499/1000".
  return {http::status::partial_content, first, last - first + 1,
          "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
              std::to_string(size)};
}

}  // namespace

FilePlan plan_file_response(const http::request_header<>& request, std::uint64_t size,
                            std::time_t mtime, std::string_view etag) {
  if (auto answer = conditional_answer(request, mtime, etag)) return std::move(*answer);
  const FilePlan whole{http::status::ok, 0, size, {}};
  const std::string_view range = trim(request[http::field::range]);
  // Only the case-sensitive "bytes=" unit is honoured; any other unit gets the whole file.
  if (range.empty() || range.substr(0, 6) != "bytes=") return whole;
  // A stale If-Range means the client's piece no longer fits, so the whole file goes out as 200.
  if (!if_range_holds(request, mtime, etag)) return whole;
  return range_plan(trim(range.substr(6)), size);
}

}  // namespace vantro::net::static_files
