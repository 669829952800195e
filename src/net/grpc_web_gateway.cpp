// Connection coroutines of the gRPC-Web gateway. Kept apart from the pure
// request mapping: this is the expensive translation unit to compile.
#include "net/grpc_web_gateway.hpp"

#include <functional>
#include <list>
#include <mutex>
#include <optional>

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
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <grpcpp/generic/generic_stub.h>

#include "net/forwarded_call.hpp"
#include "net/http1_checks.hpp"
#include "net/messages.hpp"

namespace vantro::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace grpc_web;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

const grpc::Status& shutting_down_status() {
  // The same words as a call over HTTP/2 gets when a stop ends it.
  static const grpc::Status status(grpc::StatusCode::UNAVAILABLE, std::string(messages::shutting_down));
  return status;
}

}  // namespace

struct Connection {
  Connection(asio::strand<asio::any_io_executor> strand, ConnectionSlot held)
      : stream(strand), slot(std::move(held)) {}
  beast::tcp_stream stream;
  ConnectionSlot slot;  // this connection's place under the port's caps
  bool idle = false;  // waiting for a request header (strand only)
  std::shared_ptr<ForwardedCall> call;  // guarded by State::mutex
};

// Watches a connection for its client going away while a call is answered.
// Readiness alone is not proof (the reactor may report a readiness already
// consumed), so a non-blocking peek decides: no bytes and no error means
// wait again, bytes mean a next request, end of stream or an error means the
// client is gone. Runs on the connection's strand.
struct DisconnectWatch : std::enable_shared_from_this<DisconnectWatch> {
  bool active = true;  // false once the call's answer is done
  bool gone = false;

  void start(std::shared_ptr<Connection> conn, std::shared_ptr<ForwardedCall> call,
             std::weak_ptr<asio::steady_timer> wake) {
    auto& socket = conn->stream.socket();
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), conn, call,
                                               wake](beast::error_code ec) {
      if (ec == asio::error::operation_aborted || !self->active) return;
      if (!ec) {
        char byte;
        beast::error_code peek_ec;
        const auto n = conn->stream.socket().receive(asio::buffer(&byte, 1),
                                                     tcp::socket::message_peek, peek_ec);
        if (peek_ec == asio::error::would_block) {
          self->start(conn, call, wake);
          return;
        }
        if (!peek_ec && n > 0) return;
      }
      self->gone = true;
      call->abandon();
      if (auto timer = wake.lock()) timer->cancel();
    });
  }
};

using Parser = http::request_parser<http::string_body>;

// What a connection does once a request is answered.
enum class Next { another_request, close };

// How relaying a call's answer ended.
enum class RelayEnd {
  answered,     // the whole answer is written
  client_gone,  // the client closed or reset the connection
  unwritable,   // a write failed or timed out
};

struct GrpcWebGateway::State : std::enable_shared_from_this<GrpcWebGateway::State> {
  State(std::shared_ptr<grpc::Channel> channel, CorsPolicy cors_policy, Http1Limits http1_limits)
      : stub(std::move(channel)), cors(std::move(cors_policy)), limits(http1_limits) {}

  grpc::GenericStub stub;
  const CorsPolicy cors;
  const Http1Limits limits;
  std::mutex mutex;
  bool shutting_down = false;  // no new calls
  bool cancelling = false;     // and the calls in flight are ended
  std::list<std::weak_ptr<Connection>> connections;

  bool is_shutting_down() {
    std::lock_guard lock(mutex);
    return shutting_down;
  }

  // Refuses new calls and closes idle connections; with `cancel_calls`,
  // also ends the calls in flight.
  void close(bool cancel_calls);

  // `self` keeps the state alive for as long as the connection runs.
  static asio::awaitable<void> run(std::shared_ptr<State> self, std::shared_ptr<Connection> c,
                                   std::chrono::steady_clock::time_point accepted);
  // Waits for the next request within the connection's time limits and
  // reads its head; a malformed head is answered. False: the connection ends.
  asio::awaitable<bool> read_head(Connection& c, beast::flat_buffer& buffer, Parser& parser,
                                  std::optional<std::chrono::steady_clock::time_point> accepted);
  // Answers one request whose head is read, plainly or by a call.
  asio::awaitable<Next> serve_request(std::shared_ptr<Connection> c, beast::flat_buffer& buffer, Parser& parser);
  asio::awaitable<bool> forward(std::shared_ptr<Connection> c, const http::request_header<>& request,
                                bool keep_alive,
                                CallPlan plan, std::vector<std::string> messages);
  // Starts the call and makes it the connection's, so that `close` can
  // reach it.
  std::shared_ptr<ForwardedCall> start_call(Connection& c, CallPlan plan, std::vector<std::string> messages,
                                            std::function<void()> notify);
  // Relays the call's events into the answer until it is out or the client
  // has gone.
  asio::awaitable<RelayEnd> relay(beast::tcp_stream& stream, ForwardedCall& call, ResponseAssembler& answer,
                                  const DisconnectWatch& watch, asio::steady_timer& wake);
  // Forgets a connection that has ended.
  void remove(const std::shared_ptr<Connection>& c);
};

namespace {

template <class Message>
asio::awaitable<bool> send(beast::tcp_stream& stream, Message& message) {
  auto [ec, n] = co_await http::async_write(stream, message, use_tuple);
  co_return !ec;
}

asio::awaitable<bool> send_raw(beast::tcp_stream& stream, std::string data) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), use_tuple);
  co_return !ec;
}

// Closes the sending side and drops what the client still sends for a
// moment, so that a client still writing a refused body reads the answer
// instead of a connection reset.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(std::chrono::seconds(2));
  std::vector<char> scratch(64 * 1024);
  std::size_t dropped = 0;
  while (dropped < 2 * kMaxRequestBody) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (read_ec) break;
    dropped += n;
  }
}

// Sends an answer of the gateway's own (no call). A body within the limit
// is read and dropped first, so that the client, which may still be sending
// it, gets to read the answer; a larger one is left unread and the
// connection closed after the answer. Returns whether the connection can
// carry another request.
asio::awaitable<bool> answer_plainly(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     http::request_parser<http::string_body>& parser, Response& answer) {
  if (!parser.is_done() && answer.result() != http::status::payload_too_large) {
    parser.body_limit(kMaxRequestBody);
    auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (body_ec && body_ec != http::error::body_limit) co_return false;
  }
  const bool body_unread = !parser.is_done();
  answer.keep_alive(answer.keep_alive() && parser.get().keep_alive() && !body_unread);
  const bool keep = answer.keep_alive();
  if (!co_await send(stream, answer)) co_return false;
  if (body_unread) co_await linger(stream);
  co_return keep;
}

}  // namespace

namespace {

// The answer to a head that could not be read or was refused: 431 or 400 for
// a malformed one, nothing when the client went away, stopped mid-head or
// timed out.
std::optional<Response> malformed_head_answer(const HeadRead& head) {
  const auto ec = head.ec;
  const bool malformed = !head.refusal.empty() ||
                         (ec.category() == make_error_code(http::error::bad_target).category() &&
                          ec != http::error::end_of_stream && ec != http::error::partial_message);
  if (!malformed) return std::nullopt;
  Response res{ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                               : http::status::bad_request,
               11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = messages::malformed_request(ec ? ec.message() : head.refusal);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

// Reads the body of a call (within kMaxRequestBody), answering "100
// Continue" first when asked. A body above the limit is answered 413 and the
// connection lingers. False: the connection ends.
asio::awaitable<bool> read_call_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                     const CorsPolicy& cors, const CallPlan& plan) {
  if (parser.is_done()) co_return true;
  const http::request_header<>& request = parser.get().base();
  parser.body_limit(kMaxRequestBody);
  if (beast::iequals(request[http::field::expect], "100-continue")) {
    if (!co_await send_raw(stream, "HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
  }
  auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, use_tuple);
  if (body_ec == http::error::body_limit) {
    auto res = status_only_response(
        request, cors, plan.response_content_type,
        {grpc::StatusCode::RESOURCE_EXHAUSTED,
         messages::body_too_large(kMaxRequestBody)});
    res.result(http::status::payload_too_large);
    res.keep_alive(false);
    if (co_await send(stream, res)) co_await linger(stream);
    co_return false;
  }
  co_return !body_ec;
}

// Takes every event the call has ready into the answer; asks for the next
// message as soon as one is taken.
void take_events(ForwardedCall& call, ResponseAssembler& answer) {
  while (auto event = call.next()) {
    switch (event->kind) {
      case ForwardedCall::Event::headers:
        answer.headers(event->metadata);
        break;
      case ForwardedCall::Event::message:
        call.read_next();
        answer.message(event->data);
        break;
      case ForwardedCall::Event::finished:
        answer.finish(event->status, event->metadata);
        return;
    }
  }
}

// Writes what the answer holds. A client that does not take it within
// `send` is let go.
asio::awaitable<bool> write_pending(beast::tcp_stream& stream, ResponseAssembler& answer,
                                    const Http1Limits& limits) {
  stream.expires_after(limits.send);
  reset_on_close(stream.socket(), true);
  const bool sent = co_await send_raw(stream, answer.take());
  stream.expires_never();
  if (sent) reset_on_close(stream.socket(), false);
  co_return sent;
}

}  // namespace

asio::awaitable<void> GrpcWebGateway::State::run(std::shared_ptr<State> self,
                                                 std::shared_ptr<Connection> c,
                                                 std::chrono::steady_clock::time_point accepted) {
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // Checked in the same strand turn that marks the connection idle, so a
    // shutdown either sees it idle and closes it or is seen here.
    if (!first && self->is_shutting_down()) break;
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // Content-Length is judged by the request mapping, which answers a
    // too-large body; the limit set when the body is read catches chunked
    // bodies.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!co_await self->read_head(*c, buffer, parser, first ? std::optional(accepted) : std::nullopt)) break;
    if (co_await self->serve_request(c, buffer, parser) == Next::close) break;
  }
  beast::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c->stream.socket().close(ignored);
  self->remove(c);
}

asio::awaitable<bool> GrpcWebGateway::State::read_head(
    Connection& c, beast::flat_buffer& buffer, Parser& parser,
    std::optional<std::chrono::steady_clock::time_point> accepted) {
  auto& stream = c.stream;
  c.idle = true;
  if (!co_await await_request_start(stream, buffer, limits, accepted)) {
    c.idle = false;
    co_return false;
  }
  auto head = co_await read_request_head(stream, buffer, parser, kHeaderLimit);
  c.idle = false;
  if (!head.ec && head.refusal.empty()) co_return true;
  if (auto res = malformed_head_answer(head)) co_await send(stream, *res);
  co_return false;
}

asio::awaitable<Next> GrpcWebGateway::State::serve_request(std::shared_ptr<Connection> c, beast::flat_buffer& buffer,
                                                    Parser& parser) {
  auto& stream = c->stream;
  // The body and a plain answer get a time limit of their own.
  stream.expires_after(limits.head);
  const http::request_header<>& request = parser.get().base();
  auto decision = map_request(request, cors);
  if (std::holds_alternative<CallPlan>(decision) && is_shutting_down()) {
    const auto& plan = std::get<CallPlan>(decision);
    auto res = status_only_response(request, cors, plan.response_content_type,
                                    {grpc::StatusCode::UNAVAILABLE, shutting_down_status().error_message()});
    res.keep_alive(false);
    decision = std::move(res);
  }
  if (auto* answer = std::get_if<Response>(&decision)) {
    co_return co_await answer_plainly(stream, buffer, parser, *answer) ? Next::another_request : Next::close;
  }
  auto plan = std::get<CallPlan>(std::move(decision));
  if (!co_await read_call_body(stream, buffer, parser, cors, plan)) co_return Next::close;
  const bool keep_alive = parser.get().keep_alive();
  auto decoded = decode_request_body(parser.get().body(), plan.text);
  if (auto* error = std::get_if<CallError>(&decoded)) {
    auto res = status_only_response(request, cors, plan.response_content_type, *error);
    res.keep_alive(keep_alive);
    co_return co_await send(stream, res) && keep_alive ? Next::another_request : Next::close;
  }
  stream.expires_never();
  const bool ok = co_await forward(c, request, keep_alive, std::move(plan),
                                   std::get<std::vector<std::string>>(std::move(decoded)));
  co_return ok && keep_alive && !is_shutting_down() ? Next::another_request : Next::close;
}

void GrpcWebGateway::State::remove(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mutex);
  connections.remove_if([&](const auto& weak) {
    auto other = weak.lock();
    return !other || other == c;
  });
}

std::shared_ptr<ForwardedCall> GrpcWebGateway::State::start_call(Connection& c, CallPlan plan,
                                                                 std::vector<std::string> messages,
                                                                 std::function<void()> notify) {
  ForwardedCall::Options options{std::move(plan.method), std::move(plan.metadata), plan.timeout,
                                 std::move(messages)};
  auto call = ForwardedCall::start(stub, std::move(options), std::move(notify));
  std::lock_guard lock(mutex);
  c.call = call;
  // A call that got past the check in `run` before `close` is in flight
  // and runs on; only `shutdown` ends it.
  if (cancelling) call->cancel_with(shutting_down_status());
  return call;
}

// Runs one call and relays it. Returns whether the connection can carry
// another request.
asio::awaitable<bool> GrpcWebGateway::State::forward(std::shared_ptr<Connection> conn,
                                                     const http::request_header<>& request,
                                                     bool keep_alive,
                                                     CallPlan plan,
                                                     std::vector<std::string> messages) {
  Connection& c = *conn;
  auto& stream = c.stream;
  const bool text = plan.text;

  // The call's events wake this coroutine through a timer that is cancelled
  // on the connection's strand.
  auto wake = std::make_shared<asio::steady_timer>(stream.get_executor());
  auto notify = [weak = std::weak_ptr(wake), executor = stream.get_executor()] {
    asio::post(executor, [weak] {
      if (auto timer = weak.lock()) timer->cancel();
    });
  };
  auto call = start_call(c, std::move(plan), std::move(messages), std::move(notify));
  struct Unregister {
    State& state;
    Connection& c;
    ~Unregister() {
      std::lock_guard lock(state.mutex);
      c.call.reset();
    }
  } unregister{*this, c};

  // A client that closes (or resets) its connection while the call runs
  // cancels the call. Bytes of a next request, if the client pipelines one,
  // stay unread for the next round.
  auto watch = std::make_shared<DisconnectWatch>();
  watch->start(conn, call, wake);

  ResponseAssembler answer(request, cors, text);
  const RelayEnd end = co_await relay(stream, *call, answer, *watch, *wake);
  const bool reusable = end == RelayEnd::answered && answer.chunked() && keep_alive;
  if (!answer.finished() && !watch->gone) call->abandon();
  watch->active = false;
  beast::error_code ignored;
  stream.socket().cancel(ignored);  // ends the disconnect watch
  if (watch->gone) co_return false;
  co_return reusable;
}

asio::awaitable<RelayEnd> GrpcWebGateway::State::relay(beast::tcp_stream& stream, ForwardedCall& call,
                                                       ResponseAssembler& answer, const DisconnectWatch& watch,
                                                       asio::steady_timer& wake) {
  // What has arrived is written at once, in one write (the assembler keeps
  // the head, the chunks and the trailer frame in order). The next message
  // is asked for before the current one is written, so reading from the
  // call and writing to the client overlap, one message deep.
  bool yielded = false;
  while (true) {
    if (watch.gone) co_return RelayEnd::client_gone;
    if (answer.finished()) co_return RelayEnd::answered;
    take_events(call, answer);
    if (answer.pending() && !answer.finished() && !yielded) {
      // A unary answer's status usually follows its message within
      // microseconds, on a gRPC thread: give it one turn of the strand so
      // that both leave in one write instead of two.
      yielded = true;
      co_await asio::post(stream.get_executor(), asio::use_awaitable);
      continue;
    }
    if (answer.pending()) {
      if (!co_await write_pending(stream, answer, limits)) {
        // The client cannot be written to any more: it has gone.
        call.abandon();
        co_return RelayEnd::unwritable;
      }
      continue;
    }
    if (!call.arm_notify()) continue;
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(use_tuple);
  }
}

GrpcWebGateway::GrpcWebGateway(std::shared_ptr<grpc::Channel> channel, CorsPolicy cors,
                               Http1Limits limits)
    : state_(std::make_shared<State>(std::move(channel), std::move(cors), limits)) {}

GrpcWebGateway::~GrpcWebGateway() { shutdown(); }

void GrpcWebGateway::serve(tcp::socket socket, std::chrono::steady_clock::time_point accepted,
                           ConnectionSlot slot) {
  beast::error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) return;
  auto strand = asio::make_strand(socket.get_executor());
  auto c = std::make_shared<Connection>(strand, std::move(slot));
  // Move the descriptor onto the strand's socket so that the connection's
  // coroutine, its disconnect watch and shutdown never run concurrently.
  const auto fd = socket.release(ec);
  if (ec) return;
  c->stream.socket().assign(endpoint.protocol(), fd, ec);
  if (!ec) c->stream.socket().non_blocking(true, ec);  // for the disconnect peek
  if (ec) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->connections.push_back(c);
  }
  asio::co_spawn(strand, State::run(state_, c, accepted), asio::detached);
}

void GrpcWebGateway::close() { state_->close(false); }

void GrpcWebGateway::shutdown() { state_->close(true); }

void GrpcWebGateway::State::close(bool cancel_calls) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    shutting_down = true;
    cancelling = cancelling || cancel_calls;
    for (auto& weak : connections) {
      auto c = weak.lock();
      if (!c) continue;
      if (cancel_calls && c->call) c->call->cancel_with(shutting_down_status());
      open.push_back(std::move(c));
    }
  }
  for (auto& c : open) {
    asio::post(c->stream.get_executor(), [c] {
      if (!c->idle) return;  // a call is being answered; it closes afterwards
      beast::error_code ignored;
      c->stream.socket().close(ignored);
    });
  }
}

}  // namespace vantro::net
