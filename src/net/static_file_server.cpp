// Sockets and coroutines of the static file service; the decisions live in
// static_files.cpp.
#include "net/static_file_server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/http1_checks.hpp"
#include "net/messages.hpp"
#include "net/static_files.hpp"

namespace vantro::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so each failure is
// handled at its call.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Most bytes a request head may take, up to its blank line; a longer head is answered with 431 in
// read_request.
constexpr std::size_t kHeadLimit = 8 * 1024;

// An open file descriptor, closed on scope exit.
struct File {
  int fd = -1;
  File() = default;
  explicit File(int opened) : fd(opened) {}
  // A moved-from File holds -1, so its destructor closes nothing and each descriptor belongs to
  // one File.
  File(File&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  File& operator=(File&& other) noexcept {
    // Assignment swaps, so the descriptor held here before is closed when `other` is destroyed,
    // not at once.
    std::swap(fd, other.fd);
    return *this;
  }
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// prepare_payload sets Content-Length from the body, which send relies on for HEAD answers too.
http::response<http::string_body> plain(http::status status, unsigned version,
                                        std::string text) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

}  // namespace

// A file below the folder, opened, with its status.
struct OpenedFile {
  File file;
  // Filled by fstat in open_file; its size, modification time and inode feed the ETag and the
  // response plan.
  struct stat st {};
  // The resolved path: its file name is compared with "index.html", and it chooses the content
  // type.
  std::filesystem::path path;
};

struct StaticFileServer::State : std::enable_shared_from_this<StaticFileServer::State> {
  // The acceptor runs on a strand of its own, and one connection counter is made from `caps` for
  // the whole server.
  State(asio::any_io_executor executor, std::filesystem::path root_dir, Http1Limits http1_limits,
        ConnectionCaps caps)
      : acceptor(asio::make_strand(executor)),
        root(std::move(root_dir)),
        limits(http1_limits),
        counter(ConnectionCounter::make(caps)) {}
  tcp::acceptor acceptor;
  const std::filesystem::path root;
  const Http1Limits limits;
  const std::shared_ptr<ConnectionCounter> counter;

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> self);
  static asio::awaitable<void> serve(std::shared_ptr<State> self, beast::tcp_stream stream,
                                     std::chrono::steady_clock::time_point accepted, ConnectionSlot slot);
  // True unless the kernel names the opened file outside the folder.
  bool opened_within_root(int fd) const {
    std::error_code ec;
    // /proc/self/fd gives where the open file is now, after any swap of a directory on its way.
    const auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return true;  // no /proc: the resolution above stands alone
    const auto base = std::filesystem::canonical(root, ec);
    if (ec) return false;
    // Within the folder when every component of the canonical root leads the opened path: root
    // "/srv/www" passes "/srv/www/app.js" but not "/srv/wwwx/a", since components are compared
    // whole.
    auto [b, o] = std::mismatch(base.begin(), base.end(), opened.begin(), opened.end());
    return b == base.end();
  }
  // The regular file `relative` names below the folder, or nullopt.
  std::optional<OpenedFile> open_file(const std::filesystem::path& relative) const {
    // A path that does not resolve below the root is treated as absent and ends in 404.
    const auto path = static_files::resolve_in_root(root, relative);
    if (!path) return std::nullopt;
    // The path was resolved with every link followed; refuse a link that
    // appeared there since, and check where the opened file really is (a
    // directory on the way could have been swapped for a link meanwhile).
    OpenedFile opened{File{::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)}, {}, *path};
    // Anything but a regular file, such as a directory or a device, is treated as absent.
    if (opened.file.fd < 0 || ::fstat(opened.file.fd, &opened.st) != 0 || !S_ISREG(opened.st.st_mode) ||
        !opened_within_root(opened.file.fd)) {
      return std::nullopt;
    }
    return opened;
  }
  // What is sent for a file: a precompressed copy beside it ("app.js.br",
  // "app.js.gz") when the client accepts its coding and it is not older,
  // else the file itself.
  struct Representation {
    std::optional<OpenedFile> copy;  // none: the file itself
    std::string_view coding;         // of the copy
    // Set when any usable copy exists, even one the client does not accept, so caches key the
    // answer on Accept-Encoding.
    bool has_copies = false;         // the answer varies by Accept-Encoding
  };
  Representation choose_representation(const std::filesystem::path& relative, const OpenedFile& original,
                                       std::string_view accept_encoding) const;
  // Reads a request whose head has begun, within the stream's time limit;
  // a malformed one is answered. False: the connection ends.
  asio::awaitable<bool> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     http::request_parser<http::string_body>& parser);
  // Answers one request; false when the connection cannot go on.
  asio::awaitable<bool> answer(beast::tcp_stream& stream, const http::request<http::string_body>& req);
  // Sends `length` bytes of `file` from `offset`, a block at a time.
  asio::awaitable<bool> send_file_body(beast::tcp_stream& stream, const File& file, std::uint64_t offset,
                                       std::uint64_t length);
  // Writes a complete answer of the service's own (its head only for HEAD).
  asio::awaitable<bool> send(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                             http::response<http::string_body> res);
};

namespace {

std::string now_date() { return static_files::format_http_date(std::time(nullptr)); }

std::int64_t mtime_ns(const struct stat& st) {
  // Nanoseconds, so a copy written in the same second as its original still compares as not older.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

asio::awaitable<void> StaticFileServer::State::accept_loop(std::shared_ptr<State> self) {
  for (;;) {
    // Each connection gets its own strand on the acceptor's executor, so its coroutine needs no
    // locks against the others.
    auto [ec, socket] = co_await self->acceptor.async_accept(
        asio::make_strand(self->acceptor.get_executor()), use_tuple);
    // stop closes the acceptor, which aborts the pending accept and ends the loop; its shared_ptr
    // to State is then let go.
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors for a moment: pause rather than spin on the error.
      asio::steady_timer pause(self->acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    beast::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    // A peer already gone has no address to count under the caps, so its socket is dropped.
    if (peer_ec) continue;
    // The slot is moved into serve and lives as long as that connection's coroutine.
    auto slot = self->counter->admit(peer.address());
    if (!slot) continue;  // beyond a cap: the socket closes here
    beast::error_code ignored;
    // Turns off Nagle's algorithm, so a small answer or the last block of a file goes out without
    // delay.
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    // Detached: serve handles its own errors, and its `self` keeps State alive while any
    // connection is open.
    asio::co_spawn(executor,
                   serve(self, beast::tcp_stream(std::move(socket)), std::chrono::steady_clock::now(),
                         std::move(*slot)),
                   asio::detached);
  }
}

asio::awaitable<void> StaticFileServer::State::serve(std::shared_ptr<State> self,
                                                     beast::tcp_stream stream,
                                                     std::chrono::steady_clock::time_point accepted,
                                                     ConnectionSlot slot) {
  // One buffer serves the whole connection, so bytes of a pipelined next request, read along with
  // this one, are kept for the next turn.
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // A fresh parser each turn; `req` below refers into it, so it is used only within the turn.
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    // Only the first turn passes `accepted`; later turns wait `idle` for a first byte, then
    // `head`.
    if (!co_await await_request_start(stream, buffer, self->limits, first ? std::optional(accepted) : std::nullopt)) {
      break;
    }
    if (!co_await self->read_request(stream, buffer, parser)) break;
    const auto& req = parser.get();
    // Ends after an answer that could not be written, or when the request does not keep the
    // connection alive (HTTP/1.0 without keep-alive, or Connection: close).
    if (!co_await self->answer(stream, req) || !req.keep_alive()) break;
  }
  beast::error_code ignored;
  // Sends a FIN after the last answer so the client can read all of it; the socket itself closes
  // when the stream is destroyed.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<bool> StaticFileServer::State::read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                            http::request_parser<http::string_body>& parser) {
  // The head is judged in raw and parsed form before any body is read; a refusal skips the body.
  auto head = co_await read_request_head(stream, buffer, parser, kHeadLimit);
  auto ec = head.ec;
  // A head with no body leaves the parser done already, so there is nothing more to read.
  if (!ec && head.refusal.empty() && !parser.is_done()) {
    auto [body_ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    ec = body_ec;
  }
  if (!ec && head.refusal.empty()) co_return true;
  // Only head refusals and parser errors get an answer; a client that left, timed out or broke the
  // socket just loses the connection. Example: bad_version gives 400 with "malformed HTTP request:
  // " and the error's message.
  const bool malformed = !head.refusal.empty() ||
                         (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                          ec.category() == make_error_code(http::error::bad_target).category());
  if (malformed) {
    // Version 1.1 is fixed because a refused or unparsable head gives no version to echo.
    auto res = plain(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                     : http::status::bad_request,
                     11, messages::malformed_request(ec ? ec.message() : head.refusal));
    res.set(http::field::date, now_date());
    // After a malformed request the next request's start cannot be found in the bytes, so the
    // connection closes.
    res.keep_alive(false);
    // The answer gets a fresh `send` limit instead of what remains of the head's.
    stream.expires_after(limits.send);
    co_await http::async_write(stream, res, use_tuple);
  }
  co_return false;
}

asio::awaitable<bool> StaticFileServer::State::send(beast::tcp_stream& stream,
                                                    const http::request<http::string_body>& req,
                                                    http::response<http::string_body> res) {
  // Echoes the request's keep-alive wish, so a Connection: close request gets a closing answer.
  res.keep_alive(req.keep_alive());
  res.set(http::field::date, now_date());
  stream.expires_after(limits.send);
  if (req.method() == http::verb::head) {
    // The head a GET would get, Content-Length included, and no body.
    http::response<http::empty_body> head{std::move(res.base())};
    http::response_serializer<http::empty_body> serializer{head};
    auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  co_return !ec;
}

namespace {

// The head of a file answer, as planned for the request.
http::response<http::empty_body> file_head(const http::request<http::string_body>& req,
                                           const static_files::FilePlan& plan, const std::string& etag,
                                           const std::filesystem::path& relative,
                                           const std::filesystem::path& resolved, std::time_t modified,
                                           std::string_view coding, bool has_copies) {
  // Status, length and range come from plan_file_response.
  http::response<http::empty_body> head{plan.status, req.version()};
  head.set(http::field::date, now_date());
  head.set(http::field::last_modified, static_files::format_http_date(modified));
  head.set(http::field::etag, etag);
  head.set(http::field::cache_control, static_files::cache_control_for(relative));
  if (has_copies) head.set(http::field::vary, "Accept-Encoding");
  head.set(http::field::accept_ranges, "bytes");
  if (!plan.content_range.empty()) head.set(http::field::content_range, plan.content_range);
  // Content-Type and Content-Encoding go only on answers that carry the file's bytes; other
  // statuses such as 304 get neither.
  if (plan.status == http::status::ok || plan.status == http::status::partial_content) {
    head.set(http::field::content_type, static_files::content_type_for(resolved));
    if (!coding.empty()) head.set(http::field::content_encoding, coding);
  }
  // Other answers state the planned length, even for HEAD, where no body follows.
  if (plan.status != http::status::not_modified) head.content_length(plan.length);
  head.keep_alive(req.keep_alive());
  return head;
}

}  // namespace

StaticFileServer::State::Representation StaticFileServer::State::choose_representation(
    const std::filesystem::path& relative, const OpenedFile& original, std::string_view accept_encoding) const {
  // Brotli is tried before gzip, so the first accepted copy in this order wins.
  const std::pair<std::string_view, std::string_view> kCopies[] = {{"br", ".br"}, {"gzip", ".gz"}};
  Representation chosen;
  const auto accepted = static_files::accepted_codings(accept_encoding);
  auto named = relative;  // the file as named below the folder
  // When the request named a folder that resolved to its index.html, copies are looked for beside
  // that file: "docs" gives "docs/index.html.br".
  if (original.path.filename() == "index.html" && named.filename() != "index.html") named /= "index.html";
  for (const auto& [name, suffix] : kCopies) {
    auto copy_path = named;
    copy_path += suffix;
    auto copy = open_file(copy_path);
    // A copy older than its original is skipped, so a compressed copy is not sent once the file
    // has been edited after it.
    if (!copy || mtime_ns(copy->st) < mtime_ns(original.st)) continue;
    chosen.has_copies = true;
    // Only the first accepted copy is taken; later ones still set has_copies.
    if (!chosen.copy && std::find(accepted.begin(), accepted.end(), name) != accepted.end()) {
      chosen.copy = std::move(copy);
      chosen.coding = name;
    }
  }
  return chosen;
}

asio::awaitable<bool> StaticFileServer::State::answer(beast::tcp_stream& stream,
                                                      const http::request<http::string_body>& req) {
  const bool head_only = req.method() == http::verb::head;
  if (req.method() != http::verb::get && !head_only) {
    auto res = plain(http::status::method_not_allowed, req.version(), std::string(messages::get_and_head_only));
    res.set(http::field::allow, "GET, HEAD");
    co_return co_await send(stream, req, std::move(res));
  }
  const auto not_found = [&] { return plain(http::status::not_found, req.version(), std::string(messages::not_found)); };
  // A target that cannot be made into a relative path gets the same 404 as a missing file.
  const auto relative = static_files::sanitize_request_path(req.target());
  if (!relative) co_return co_await send(stream, req, not_found());
  auto original = open_file(*relative);
  if (!original) co_return co_await send(stream, req, not_found());

  auto chosen = choose_representation(*relative, *original, req[http::field::accept_encoding]);
  // A chosen copy supplies the bytes, size and ETag; the original supplies Last-Modified, the
  // content type and the time for conditional checks.
  OpenedFile& file = chosen.copy ? *chosen.copy : *original;
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  // The coding is part of the ETag, so the brotli, gzip and plain forms of a file get distinct
  // tags.
  const auto etag = static_files::make_etag(size, mtime_ns(file.st), file.st.st_ino, chosen.coding);
  const auto plan = static_files::plan_file_response(req, size, original->st.st_mtim.tv_sec, etag);
  auto head = file_head(req, plan, etag, *relative, original->path, original->st.st_mtim.tv_sec, chosen.coding,
                        chosen.has_copies);
  http::response_serializer<http::empty_body> serializer{head};
  // Every write must be taken within `send`: a reader that stalls or
  // trickles is let go; a steady one gets the whole file.
  stream.expires_after(limits.send);
  {
    auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
    // Once the head write fails, the connection cannot go on.
    if (ec) co_return false;
  }
  // HEAD gets the head with its planned Content-Length and no body.
  if (head_only) co_return true;
  // Sends the plan's byte range: plan.length bytes starting at plan.offset.
  co_return co_await send_file_body(stream, file.file, plan.offset, plan.length);
}

asio::awaitable<bool> StaticFileServer::State::send_file_body(beast::tcp_stream& stream, const File& file,
                                                              std::uint64_t offset, std::uint64_t remaining) {
  std::string block;
  while (remaining > 0) {
    // Blocks of at most kSendBlock: a 150 KiB file goes as 64, 64 and 22 KiB, each write with its
    // own `send` limit.
    block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kSendBlock, remaining)));
    // pread reads at the given offset without moving the descriptor's position.
    const auto got = ::pread(file.fd, block.data(), block.size(), static_cast<off_t>(offset));
    if (got <= 0) co_return false;  // file shrank under us: the length is wrong now
    stream.expires_after(limits.send);
    // Reset-on-close is on only while a write is pending; a failed or timed-out write leaves it
    // on, so the coming close resets the connection.
    reset_on_close(stream.socket(), true);
    // A short read sends only what was read, and the next turn continues from there.
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(block.data(), static_cast<std::size_t>(got)), use_tuple);
    if (ec) co_return false;
    // A completed write turns it off again, so a later orderly close delivers everything.
    reset_on_close(stream.socket(), false);
    offset += static_cast<std::uint64_t>(got);
    remaining -= static_cast<std::uint64_t>(got);
  }
  co_return true;
}

std::shared_ptr<StaticFileServer> StaticFileServer::start(asio::any_io_executor executor,
                                                          const tcp::endpoint& endpoint,
                                                          std::filesystem::path root,
                                                          boost::system::error_code& ec,
                                                          Http1Limits limits, ConnectionCaps caps) {
  std::error_code fs_ec;
  // A relative root is made absolute once; when that fails the root is used as given.
  auto absolute = std::filesystem::absolute(root, fs_ec);
  auto state = std::make_shared<State>(executor, fs_ec ? root : absolute, limits, caps);
  ec = {};
  state->acceptor.open(endpoint.protocol(), ec);
  // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // On failure `ec` holds the failed step's error and no server is returned; State is freed with
  // `state`.
  if (ec) return nullptr;
  // The accept loop holds its own shared_ptr to State, so it keeps running until stop closes the
  // acceptor.
  asio::co_spawn(state->acceptor.get_executor(), State::accept_loop(state), asio::detached);
  return std::shared_ptr<StaticFileServer>(new StaticFileServer(state));
}

tcp::endpoint StaticFileServer::local_endpoint() const {
  beast::error_code ec;
  // Errors are dropped: an acceptor that is not open yields a default endpoint.
  return state_->acceptor.local_endpoint(ec);
}

std::size_t StaticFileServer::open_connections() const { return state_->counter->open(); }

void StaticFileServer::stop() {
  // Posted to the acceptor's strand, where the accept loop runs, so the close does not race with
  // async_accept; open connections go on until they end.
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
}

}  // namespace vantro::net
