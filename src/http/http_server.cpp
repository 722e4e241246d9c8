#include "http/http_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <linux/sockios.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "http/tls_context.h"
#include "logging/logger.h"
#include "platform/memory.h"
#include "platform/worker_pool.h"

namespace zorvane::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// What the server does with every connection, whatever its stream. Any thread may call these
// with the state's lock held: each reads only what its connection publishes for them, and
// what it does to the connection runs on the connection's own I/O thread.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void OnShutdown() = 0;
  virtual void Abort() = 0;
  virtual bool Waiting() const = 0;
  virtual std::chrono::steady_clock::time_point WaitingSince() const = 0;
  virtual void Evict() = 0;
};

// I/O threads when the limits leave it to the server: one a core this process may run on, at
// most this many.
constexpr std::size_t kMaxIoThreads = 16;

std::size_t IoThreads(std::size_t wanted) {
  if (wanted > 0) return wanted;
  std::size_t cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    cores = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, kMaxIoThreads);
}

// "Mon, 02 Jan 2006 15:04:05 GMT". Formatted once a second on each thread that asks.
const std::string& HttpDate() {
  thread_local std::time_t formatted = -1;
  thread_local std::string date;
  const std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    date.assign(buf, n);
    formatted = now;
  }
  return date;
}

// The answer to a request that cannot be read as one, or none when the connection should just
// close (the client went away, or was too slow).
std::optional<std::pair<unsigned, std::string_view>> AnswerToReadError(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return {{431, "431 Request Header Fields Too Large"}};
  // A body over its limit, or a chunk line or trailer that never ends (the buffer's limit).
  if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow) {
    return {{413, "413 Request Entity Too Large"}};
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
      return std::nullopt;
    }
    return {{400, "400 Bad Request"}};
  }
  return std::nullopt;
}

// Room in a connection's buffer beyond a request's header and body limits: chunk lines and
// the start of a pipelined next request.
constexpr std::size_t kBufferSlack = 16 * 1024;

// An answer that has made no progress for this long may make way for a new connection past
// the limit, as a waiting one does.
constexpr auto kStalledAnswer = std::chrono::seconds(1);

// After an answer that closes the connection, what the client still sends is read and dropped
// for at most this long and this much, so that the close does not reset the answer away.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 64 * 1024;

// How often a connection whose request is on a worker thread looks again whether its client
// has gone, once unread bytes (a pipelined request, a TLS alert) keep its socket readable.
constexpr auto kGoneLookAgain = std::chrono::milliseconds(100);

// Connections kept from requests that run on a worker thread, out of max_connections:
// max(16, max_connections / 8), at most half of them.
std::size_t MaxBlocking(const ServerLimits& limits) {
  if (limits.max_blocking > 0) return limits.max_blocking;
  const std::size_t reserve =
      std::min(std::max<std::size_t>(16, limits.max_connections / 8), limits.max_connections / 2);
  return std::max<std::size_t>(1, limits.max_connections - reserve);
}

// How long a TLS connection waits for the client's side of a closing handshake.
constexpr auto kTlsCloseTime = std::chrono::seconds(1);

// The first byte of a TLS connection: a handshake record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// What a TLS port answers a client that speaks plain HTTP to it, as Go's server does.
constexpr std::string_view kPlainHttpToTls =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// The answer to a request whose header was read, when its fields make it one not to serve:
// a Transfer-Encoding other than exactly "chunked" (RFC 9112 leaves a server to refuse other
// codings with 501; after one, the body's end is unknown), or an HTTP/1.1 request without
// exactly one Host.
std::optional<std::pair<unsigned, std::string_view>> AnswerToHeader(const HttpRequest& request) {
  const auto codings = request.equal_range(bhttp::field::transfer_encoding);
  if (codings.first != codings.second) {
    beast::string_view coding;
    if (std::next(codings.first) == codings.second) coding = codings.first->value();
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
      coding.remove_prefix(1);
    }
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
      coding.remove_suffix(1);
    }
    if (!beast::iequals(coding, "chunked")) {
      return {{501, "501 Not Implemented: only the chunked transfer coding is understood"}};
    }
  }
  if (request.version() >= 11 && request.count(bhttp::field::host) != 1) {
    return {{400, "400 Bad Request: missing required Host header"}};
  }
  return std::nullopt;
}

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(std::string a, Router r, ServerLimits l, std::shared_ptr<TlsContextSource> t)
      : address(std::move(a)), router(std::move(r)), limits(l), tls(std::move(t)) {
    for (std::size_t i = 1; i < IoThreads(limits.io_threads); ++i) {
      more_io.push_back(std::make_unique<asio::io_context>(1));
      // A context makes its reactor (three descriptors) with its first timer or socket: made
      // now, so that the descriptors of a serving server come and go with its connections.
      asio::steady_timer reactor(*more_io.back());
    }
  }

  const std::string address;
  const Router router;
  const ServerLimits limits;
  const std::shared_ptr<TlsContextSource> tls;  // none: plain HTTP
  // The first I/O thread's: the listener and its connections. The others run their own
  // contexts, each with the connections given to it; a connection's every step runs on its
  // context's thread.
  asio::io_context io{1};
  std::vector<std::unique_ptr<asio::io_context>> more_io;
  std::size_t running_io = 1;  // contexts whose thread runs, io first; set before accepting
  std::size_t next_io = 0;     // the context of the next connection: the first thread's only
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  std::atomic<std::size_t> refusals = 0;
  // The threads of blocking handlers, kept between scrapes. A large scrape leaves megabytes
  // free in malloc's heaps, kept for the next scrape while they come back to back; once none
  // has run for a second they go back to the system, so an exporter scraped every few seconds
  // holds little between its scrapes.
  const std::shared_ptr<WorkerPool> workers = std::make_shared<WorkerPool>(
      std::chrono::seconds(60), QuietWork{std::chrono::seconds(1), ReturnFreeMemory},
      limits.worker_threads);
  // Connections with a request on a worker thread, running or queued; at most max_blocking.
  const std::size_t max_blocking = MaxBlocking(limits);
  std::atomic<std::size_t> blocking = 0;
  // Refusing past max_blocking since the last request let through: only the first refusal of
  // such a burst is logged.
  std::atomic<bool> refusing_blocking = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Set under mu (for the waits on cv), read without it on every request.
  std::atomic<bool> shutting_down = false;
  bool listen_done = false;  // binding succeeded or failed
  std::optional<std::uint16_t> port;
  std::unordered_set<SessionBase*> sessions;
  std::size_t evicting = 0;  // evicted connections in `sessions` not yet gone

  void Accept();
  void OnAccept(const error_code& ec, asio::io_context& context, tcp::socket socket);
  asio::io_context& NextContext();
  void StartSession(asio::io_context& context, tcp::socket socket);
  void BeginShutdown();
  void AbortAll();
  bool EvictWaiting();
  bool EvictionPending() const;
  bool ShuttingDown() const { return shutting_down.load(); }
  void Run(asio::io_context& context);
};

namespace {

void StartRefusal(const std::shared_ptr<HttpServer::State>& state, tcp::socket socket,
                  std::string text);

// One connection: reads requests one after the other and answers each in turn. Stream is
// beast::tcp_stream for plain HTTP or TlsStream; a TLS connection first checks that the client
// speaks TLS at all and completes the handshake, within header_timeout.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  Session(std::shared_ptr<HttpServer::State> state, asio::io_context& context,
          tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
      : state_(std::move(state)),
        io_(context),
        tls_(std::move(tls)),
        stream_(MakeStream(std::move(socket), tls_.get())),
        // The parser's limits count the header and the body, but not a chunked body's chunk
        // lines and trailer: the buffer's own limit bounds those, so that no request can grow
        // it without end.
        buffer_(state_->limits.header_limit + state_->limits.body_limit + kBufferSlack) {}

  ~Session() { StopCounting(); }

  // Counts the connection at once (the next accept sees it), then starts it on its thread.
  void Start() {
    // Waiting from now on: until its thread gets to it, a new connection must not look older
    // than those that wait already.
    waiting_since_ = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(state_->mu);
      state_->sessions.insert(this);
    }
    asio::post(io_, [self = this->shared_from_this()] {
      if constexpr (kTls) {
        self->Handshake();
      } else {
        self->WaitForRequest();
      }
    });
  }

  // An idle connection closes now, a busy one after its answer.
  void OnShutdown() override {
    OnThread([](Session& s) {
      if (s.phase_ == Phase::kIdle || s.phase_ == Phase::kLingering) s.Close();
    });
  }

  void Abort() override {
    OnThread([](Session& s) { s.Close(); });
  }

  // Waiting: for a request to complete (a new connection, a kept-alive one between requests,
  // one halfway through a request), for the client to take an answer that has not moved for a
  // while, or to be closed. Read on another thread, this may be a moment old: a connection
  // whose request has just completed may still be taken for waiting, and evicted as it would
  // have been a moment earlier.
  bool Waiting() const override {
    if (evicted_) return false;
    const Phase phase = phase_;
    if (phase == Phase::kWriting) {
      return std::chrono::steady_clock::now() - stalled_since_.load() >= kStalledAnswer;
    }
    return phase == Phase::kIdle || phase == Phase::kReading || phase == Phase::kLingering;
  }
  // Since when it has been waiting: its start, the end of its last answer, or the last
  // progress of a stalled answer. A connection being closed has nothing left to wait for and
  // goes first.
  std::chrono::steady_clock::time_point WaitingSince() const override {
    const Phase phase = phase_;
    if (phase == Phase::kLingering) return std::chrono::steady_clock::time_point::min();
    return phase == Phase::kWriting ? stalled_since_.load() : waiting_since_.load();
  }

  // Closes a waiting connection to make room for a new one.
  void Evict() override {
    evicted_ = true;
    OnThread([](Session& s) { s.Close(); });
  }

 private:
  enum class Phase { kIdle, kReading, kHandling, kWriting, kLingering };

  static Stream MakeStream(tcp::socket socket, asio::ssl::context* tls) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *tls);
    } else {
      return Stream(std::move(socket));
    }
  }

  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  // Runs `f` on the connection's thread, unless the connection has ended by then. Called with
  // the state's lock held: the posted work holds no owner of the connection, so that dropping
  // it (a post that fails for want of memory) can never run the destructor, which takes that
  // lock, here.
  template <class F>
  void OnThread(F f) {
    asio::post(io_, [weak = this->weak_from_this(), f] {
      if (auto self = weak.lock()) f(*self);
    });
  }

  // The first bytes are read on the TCP layer: a client that speaks plain HTTP gets a plain
  // answer it can read, as from Go's server; the bytes of a TLS client start the handshake.
  // Reading them, the handshake, and then the first request each end within header_timeout.
  void Handshake() {
    phase_ = Phase::kReading;
    waiting_since_ = std::chrono::steady_clock::now();
    if (state_->ShuttingDown()) return Close();
    Tcp().expires_after(state_->limits.header_timeout);
    Tcp().async_read_some(
        buffer_.prepare(4096), [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
          self->buffer_.commit(n);
          if (ec || n == 0) return self->Close();
          const auto* first = static_cast<const unsigned char*>(self->buffer_.data().data());
          if (*first != kTlsHandshakeRecord) {
            return StartRefusal(self->state_, std::move(self->Tcp().socket()),
                                std::string(kPlainHttpToTls));
          }
          if constexpr (kTls) {
            self->stream_.async_handshake(
                asio::ssl::stream_base::server, self->buffer_.data(),
                [self](const error_code& ec, std::size_t used) {
                  self->buffer_.consume(used);
                  if (ec) {
                    logging::debug("TLS handshake failed", {{"error", ec.message()}});
                    return self->Close();
                  }
                  self->tls_ready_ = true;
                  self->WaitForRequest();
                });
          }
        });
  }

  // Ends the connection after a complete answer: a TLS connection sends its closing alert
  // first and waits a moment for the client's, so that the client can tell the end from a cut.
  void CloseGracefully() {
    if constexpr (kTls) {
      if (tls_ready_ && !closing_) {
        closing_ = true;
        phase_ = Phase::kLingering;
        timer_.cancel();
        Tcp().expires_after(kTlsCloseTime);
        stream_.async_shutdown(
            [self = this->shared_from_this()](const error_code&) { self->Close(); });
        return;
      }
    }
    Close();
  }

  void WaitForRequest() {
    phase_ = Phase::kIdle;
    waiting_since_ = std::chrono::steady_clock::now();
    if (state_->ShuttingDown()) return CloseGracefully();
    if (buffer_.size() > 0) return ReadRequest();  // the next request has begun already
    Tcp().expires_after(first_ ? state_->limits.header_timeout : state_->limits.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (ec || n == 0) return self->Close();
                              self->ReadRequest();
                            });
  }

  // The header first, so that a request to refuse is refused before its body is read.
  void ReadRequest() {
    phase_ = Phase::kReading;
    first_ = false;
    parser_.emplace();
    parser_->header_limit(state_->limits.header_limit);
    parser_->body_limit(state_->limits.body_limit);
    Tcp().expires_after(state_->limits.header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(const error_code& ec) {
    if (ec) return OnRead(ec);
    if (auto answer = AnswerToHeader(parser_->get())) return Refuse(*answer);
    if (parser_->is_done()) return OnRead(ec);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                        self->OnRead(ec);
                      });
  }

  void OnRead(const error_code& ec) {
    Tcp().expires_never();
    if (ec) {
      auto answer = AnswerToReadError(ec);
      if (!answer) return Close();
      return Refuse(*answer);
    }
    request_ = parser_->release();
    parser_.reset();
    Dispatch();
  }

  // Answers a request that is not served and closes the connection after the answer.
  void Refuse(std::pair<unsigned, std::string_view> answer) {
    parser_.reset();
    request_ = {};
    linger_ = true;
    ResponseWriter w;
    WriteError(w, answer.second, answer.first);
    Write(std::move(w), /*keep_alive=*/false);
  }

  void Dispatch() {
    phase_ = Phase::kHandling;
    Gate* gate = state_->router.gate();
    if (gate == nullptr) return Route();
    error_code ec;
    // A connection already gone counts as the unspecified address: its answer goes nowhere.
    const tcp::endpoint peer = Tcp().socket().remote_endpoint(ec);
    Gate::Decision decision = gate->Admit(request_, peer.address());
    if (decision.refusal) return Write(std::move(*decision.refusal), request_.keep_alive());
    if (!decision.check) return Route();
    // The check may block (a bcrypt hash): on a worker thread, its verdict back on this one.
    RunOnWorker([check = std::move(decision.check)](
                    const std::shared_ptr<Session>& self) mutable {
      std::optional<ResponseWriter> refusal = check();
      check = nullptr;
      return [self, refusal = std::move(refusal)]() mutable {
        if (!refusal) return self->Route();
        const bool keep_alive = self->request_.keep_alive();
        self->Write(std::move(*refusal), keep_alive);
      };
    });
  }

  // Runs `work` on a worker thread and what it returns back on this connection's thread,
  // unless the client has gone by then. Meanwhile the connection watches for its client going.
  // Past max_blocking, or with no thread to run it, the request gets 503 and the connection
  // closes.
  template <class Work>
  void RunOnWorker(Work work) {
    if (state_->blocking.fetch_add(1) >= state_->max_blocking) {
      --state_->blocking;
      if (!state_->refusing_blocking.exchange(true)) {
        logging::warning("Refusing requests: too many wait for a worker thread",
                         {{"limit", std::to_string(state_->max_blocking)}});
      }
      return Refuse({503, "503 Service Unavailable: too many requests waiting for an answer"});
    }
    state_->refusing_blocking = false;
    const std::uint64_t round = ++handling_;
    const bool started = state_->workers->Run(
        [self = this->shared_from_this(), work = std::move(work), round,
         guard = asio::make_work_guard(io_)]() mutable {
          // A client gone while its request was queued: nothing to do for it.
          if (self->gone_) {
            --self->state_->blocking;
            return;
          }
          auto then = work(self);
          --self->state_->blocking;
          Session* session = self.get();
          asio::post(session->io_, [self = std::move(self), round,
                                    then = std::move(then)]() mutable {
            if (self->gone_ || self->handling_ != round) return;
            ++self->handling_;  // the watch for the client's going ends
            then();
          });
          guard.reset();
        });
    if (!started) {
      --state_->blocking;
      ++handling_;
      ResponseWriter w;
      WriteError(w, "503 Service Unavailable", 503);
      return Write(std::move(w), false);
    }
    WatchClient(round);
  }

  // While its request is on a worker thread, the connection reads nothing: a client that ends
  // its side (a half-close counts) or resets the connection has gone, which the socket shows
  // as a hang-up, even behind unread bytes. Bytes of a pipelined request, or a TLS alert, stay
  // unread: the socket is then looked at again every kGoneLookAgain. Otherwise it is looked at
  // when something comes (looked at first: what came already raises no new event).
  void WatchClient(std::uint64_t round) {
    pollfd watched{Tcp().socket().native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) < 0) watched.revents = 0;
    if ((watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return Close();
    const auto look_again = [self = this->shared_from_this(), round](const error_code& ec) {
      if (ec || self->handling_ != round || !self->Tcp().socket().is_open()) return;
      self->WatchClient(round);
    };
    if ((watched.revents & POLLIN) == 0) {
      return Tcp().socket().async_wait(tcp::socket::wait_read, look_again);
    }
    gone_timer_.expires_after(kGoneLookAgain);
    gone_timer_.async_wait(look_again);
  }

  void StopCounting() {
    std::lock_guard lock(state_->mu);
    if (!counted_) return;
    counted_ = false;
    state_->sessions.erase(this);
    if (evicted_) --state_->evicting;
    state_->cv.notify_all();
  }

  void Route() {
    route_ = state_->router.Find(RequestPath(request_));
    if (route_.handler == nullptr) {
      ResponseWriter w;
      WriteError(w, "404 page not found", 404);
      return Write(std::move(w), request_.keep_alive());
    }
    if (!route_.options->blocking) {
      return Write(Call(*route_.handler, request_), request_.keep_alive());
    }
    RunOnWorker([](const std::shared_ptr<Session>& self) {
      // The answer's memory is freed once it is sent: until then the pool is not quiet.
      WorkerPool::Hold hold = self->state_->workers->KeepBusy();
      ResponseWriter w = Call(*self->route_.handler, self->request_);
      const bool keep_alive = self->request_.keep_alive();
      return [self, w = std::move(w), keep_alive, hold = std::move(hold)]() mutable {
        self->hold_ = std::move(hold);
        self->Write(std::move(w), keep_alive);
      };
    });
  }

  // A handler that throws answers 500: no exception leaves for the I/O loop or a worker.
  static ResponseWriter Call(const Handler& handler, const HttpRequest& request) {
    ResponseWriter w;
    w.result(200);
    try {
      handler(w, request);
    } catch (const std::exception& e) {
      logging::error("A request's handler failed", {{"path", std::string(RequestPath(request))},
                                                   {"error", std::string(e.what())}});
      w = {};
      WriteError(w, "Internal Server Error", 500);
    } catch (...) {
      logging::error("A request's handler failed", {{"path", std::string(RequestPath(request))}});
      w = {};
      WriteError(w, "Internal Server Error", 500);
    }
    return w;
  }

  void Write(ResponseWriter w, bool keep_alive) {
    phase_ = Phase::kWriting;
    if (state_->ShuttingDown()) keep_alive = false;
    response_ = std::move(w);
    if (const Gate* gate = state_->router.gate()) gate->Finish(response_);
    response_.version(request_.version() == 10 ? 10 : 11);
    response_.set(bhttp::field::date, HttpDate());
    response_.keep_alive(keep_alive);
    response_.prepare_payload();
    if (request_.method() == bhttp::verb::head) response_.body().clear();
    serializer_.emplace(response_);
    WriteSome(keep_alive);
  }

  // Sends the answer piece by piece, each piece within the send time: an answer taken slowly
  // but steadily is never cut, one not taken at all is dropped with a reset. The session's own
  // timer keeps the time (a stream time-out would close the socket before it could be reset,
  // and the kernel would keep what is queued for a client that takes nothing).
  void WriteSome(bool keep_alive) {
    stalled_since_ = std::chrono::steady_clock::now();
    const std::uint64_t piece = ++write_piece_;
    timer_.expires_after(state_->limits.send_timeout);
    timer_.async_wait([self = this->shared_from_this(), piece](const error_code& ec) {
      if (!ec && self->write_piece_ == piece) self->Reset();  // ends the write with an error
    });
    bhttp::async_write_some(
        stream_, *serializer_,
        [self = this->shared_from_this(), keep_alive](const error_code& ec, std::size_t) {
          ++self->write_piece_;  // the timer of this piece, if it already fired, does nothing
          self->timer_.cancel();
          if (!ec && !self->serializer_->is_done()) return self->WriteSome(keep_alive);
          self->OnWrite(ec, keep_alive);
        });
  }

  void OnWrite(const error_code& ec, bool keep_alive) {
    if (ec && route_.options != nullptr && route_.options->on_write_error) {
      route_.options->on_write_error(request_, Error(ec.message()));
    }
    serializer_.reset();
    response_ = {};
    route_ = {};
    hold_ = {};
    if (!ec && linger_) {
      // A TLS connection lingers in its closing handshake, which reads what the client sends.
      if constexpr (kTls) return CloseGracefully();
      return Linger();
    }
    if (ec) return Close();
    if (!keep_alive) return CloseGracefully();
    request_ = {};
    untaken_ = std::numeric_limits<int>::max();
    stalled_since_ = std::chrono::steady_clock::now();
    AwaitAnswerTaken(std::chrono::milliseconds(1));
  }

  // The next request is read once the client has taken the last answer: one that pipelines
  // requests and reads nothing holds at most one answer in the kernel, not one per request.
  // The answer may leave slowly; once send_timeout passes without any of it leaving, the
  // connection is dropped. Looked at again after `wait`, which grows to 100 ms, and as soon as
  // the client sends anything: a client that read the answer acknowledges it at the latest
  // with its next request, so a kept-alive client is not made to wait for the timer (the
  // acknowledgement of a small answer is often delayed until then). A client whose data comes
  // while the answer is still untaken is looked at by the timer alone for that answer.
  void AwaitAnswerTaken(std::chrono::milliseconds wait, bool watch_client = true) {
    int queued = 0;
    if (::ioctl(Tcp().socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0 ||
        state_->ShuttingDown()) {
      ++awaiting_;  // what is still pending for this wait does nothing
      return WaitForRequest();
    }
    const auto now = std::chrono::steady_clock::now();
    if (queued < untaken_) stalled_since_ = now;
    untaken_ = queued;
    if (now - stalled_since_.load() >= state_->limits.send_timeout) {
      Reset();
      return Close();
    }
    const std::uint64_t round = ++awaiting_;
    timer_.expires_after(wait);
    timer_.async_wait([self = this->shared_from_this(), wait, round](const error_code& ec) {
      if (self->awaiting_ != round) return;  // the client's data came first
      if (ec || !self->Tcp().socket().is_open()) return self->Close();
      self->AwaitAnswerTaken(std::min<std::chrono::milliseconds>(2 * wait, std::chrono::milliseconds(100)),
                             false);
    });
    // One wait for the client's data at a time, whatever the turn: it stays armed while the
    // timer looks again, and does something only while an answer still waits to be taken.
    if (!watch_client || watching_client_) return;
    watching_client_ = true;
    Tcp().socket().async_wait(
        tcp::socket::wait_read, [self = this->shared_from_this()](const error_code& ec) {
          self->watching_client_ = false;
          if (ec || self->phase_ != Phase::kWriting || self->serializer_ ||
              !self->Tcp().socket().is_open()) {
            return;
          }
          ++self->awaiting_;  // the timer's turn does nothing now
          self->timer_.cancel();
          self->AwaitAnswerTaken(std::chrono::milliseconds(1), false);
        });
  }

  // Half-closes the connection and reads what the client still sends, a little of it for a
  // moment, before closing: a close with unread bytes would send a reset, which may reach the
  // client before it has read the answer.
  void Linger() {
    phase_ = Phase::kLingering;
    error_code ignored;
    Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    Tcp().expires_after(kLingerTime);
    Drain(0);
  }

  void Drain(std::size_t drained) {
    buffer_.clear();
    stream_.async_read_some(
        buffer_.prepare(4096),
        [self = this->shared_from_this(), drained](const error_code& ec, std::size_t n) {
          if (ec || drained + n >= kLingerBytes) return self->Close();
          self->Drain(drained + n);
        });
  }

  // Closes with a reset: what is still queued for the client is dropped at once instead of
  // being held by the kernel for a client that takes nothing.
  void Reset() {
    error_code ignored;
    Tcp().socket().set_option(asio::socket_base::linger(true, 0), ignored);
    Tcp().socket().close(ignored);
  }

  // The connection stops counting at once, even while a worker thread still holds it: what
  // that thread does for it is dropped.
  void Close() {
    error_code ignored;
    gone_ = true;
    StopCounting();
    timer_.cancel();
    gone_timer_.cancel();
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Tcp().socket().close(ignored);
  }

  std::shared_ptr<HttpServer::State> state_;
  asio::io_context& io_;  // the connection's thread's
  std::shared_ptr<asio::ssl::context> tls_;  // kept while the stream uses it; none for plain
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  HttpRequest request_;
  ResponseWriter response_;
  std::optional<bhttp::serializer<false, ResponseWriter::body_type>> serializer_;
  WorkerPool::Hold hold_;  // while an answer built on a worker thread is being sent
  Router::Route route_;
  // The connection's thread writes these; another may read them (Waiting, WaitingSince).
  std::atomic<Phase> phase_ = Phase::kIdle;
  std::atomic<bool> evicted_ = false;
  std::atomic<std::chrono::steady_clock::time_point> waiting_since_{};
  // When untaken_ last went down.
  std::atomic<std::chrono::steady_clock::time_point> stalled_since_{};
  bool first_ = true;
  bool linger_ = false;  // the answer refuses the request: the connection closes after it
  bool tls_ready_ = false;  // the TLS handshake is done
  bool closing_ = false;    // the TLS closing handshake has begun
  asio::steady_timer timer_{stream_.get_executor()};
  asio::steady_timer gone_timer_{stream_.get_executor()};  // WatchClient's
  // Requests handed to a worker thread: the watch for the client's going, and the answer
  // that comes back, belong to the latest; the watch ends when this moves on.
  std::uint64_t handling_ = 0;
  // Closed: a request still queued for a worker thread is not run, an answer is dropped.
  std::atomic<bool> gone_ = false;
  bool counted_ = true;  // in the state's sessions; under the state's lock
  std::uint64_t awaiting_ = 0;  // turns of AwaitAnswerTaken: a handler of an older one does nothing
  bool watching_client_ = false;  // a wait for the client's data is pending
  std::uint64_t write_piece_ = 0;  // which piece of an answer the send timer belongs to
  int untaken_ = 0;  // bytes of the last answer the client had not taken when last looked at
};

// A connection refused with a plain answer and closed: past the limit (503), or plain HTTP
// to a TLS port (400). What the client sent meanwhile is read and dropped for a moment, so that
// the close does not reset the answer away.
class Refusal : public std::enable_shared_from_this<Refusal> {
 public:
  // Counted in state->refusals by StartRefusal before it is made.
  Refusal(std::shared_ptr<HttpServer::State> state, tcp::socket socket, std::string text)
      : state_(std::move(state)), stream_(std::move(socket)), text_(std::move(text)) {}
  ~Refusal() { --state_->refusals; }

  void Start() {
    stream_.expires_after(std::chrono::seconds(1));
    asio::async_write(stream_, asio::buffer(text_),
                       [self = shared_from_this()](const error_code& ec, std::size_t) {
                         if (ec) return;
                         error_code ignored;
                         self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                         self->Drain();
                       });
  }

 private:
  void Drain() {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](const error_code& ec, std::size_t) {
                              if (!ec) self->Drain();
                            });
  }

  std::shared_ptr<HttpServer::State> state_;
  beast::tcp_stream stream_;
  const std::string text_;
  char scratch_[1024];
};

void StartRefusal(const std::shared_ptr<HttpServer::State>& state, tcp::socket socket,
                  std::string text) {
  // Checked and counted at once: every I/O thread may refuse.
  if (state->refusals.fetch_add(1) >= state->limits.max_connections) {
    --state->refusals;
    return;  // the socket closes here
  }
  std::shared_ptr<Refusal> refusal;
  try {
    refusal = std::make_shared<Refusal>(state, std::move(socket), std::move(text));
  } catch (const std::exception&) {
    --state->refusals;
    return;  // out of memory: the socket closes here, and accepting goes on
  }
  refusal->Start();
}

std::string TooManyConnections(const Router& router) {
  ResponseWriter response;
  WriteError(response, "503 Service Unavailable: too many open connections", 503);
  if (const Gate* gate = router.gate()) gate->Finish(response);
  response.set(bhttp::field::date, HttpDate());
  response.keep_alive(false);
  response.prepare_payload();
  std::ostringstream text;
  text << response;
  return text.str();
}

}  // namespace

void HttpServer::State::Accept() {
  asio::io_context& context = NextContext();
  acceptor.async_accept(context, [self = shared_from_this(), &context](const error_code& ec,
                                                                      tcp::socket socket) {
    self->OnAccept(ec, context, std::move(socket));
  });
}

// The connections go to the I/O threads in turn.
asio::io_context& HttpServer::State::NextContext() {
  const std::size_t at = next_io;
  next_io = (next_io + 1) % running_io;
  return at == 0 ? io : *more_io[at - 1];
}

void HttpServer::State::OnAccept(const error_code& ec, asio::io_context& context,
                                 tcp::socket socket) {
  if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors: an idle connection gives its own up. It closes on its own thread, so
    // the accept is tried again a moment later, and no other connection is evicted while one
    // is still on its way out. Out of memory, for example: try again shortly.
    const bool out_of_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
    accept_retry.expires_after(out_of_descriptors && (EvictionPending() || EvictWaiting())
                                   ? std::chrono::milliseconds(1)
                                   : std::chrono::milliseconds(50));
    accept_retry.async_wait([self = shared_from_this()](const error_code& wait_ec) {
      if (!wait_ec && self->acceptor.is_open()) self->Accept();
    });
    return;
  }
  std::size_t open;  // connections not on their way out
  {
    std::lock_guard lock(mu);
    open = sessions.size() - evicting;
  }
  // A new connection takes the place of the one that has waited longest without completing a
  // request, so that a crowd of idle or trickling clients cannot lock out health checks and
  // scrapes.
  if (open >= limits.max_connections && EvictWaiting()) open = limits.max_connections - 1;
  if (open < limits.max_connections) {
    // Whatever a connection's start throws (no memory for its TLS state) must not skip the
    // next accept below: the listener would be gone for good.
    try {
      StartSession(context, std::move(socket));
    } catch (const std::exception& e) {
      logging::error("Failed to start an HTTP connection", {{"error", std::string(e.what())}});
    }
  } else if (tls == nullptr) {
    StartRefusal(shared_from_this(), std::move(socket), TooManyConnections(router));
  }  // else: the socket closes here (a plain answer means nothing to a TLS client).
  Accept();
}

void HttpServer::State::StartSession(asio::io_context& context, tcp::socket socket) {
  if (tls == nullptr) {
    std::make_shared<Session<beast::tcp_stream>>(shared_from_this(), context, std::move(socket),
                                                 nullptr)
        ->Start();
    return;
  }
  // The files changed on disk: the context is built again on a worker thread, not on this one,
  // and this connection starts with the new one. Connections meanwhile use the old.
  if (tls->CheckForChange()) {
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    const bool started = workers->Run(
        [self = shared_from_this(), held, &context, guard = asio::make_work_guard(io)]() mutable {
          try {
            self->tls->Reload();
          } catch (const std::exception& e) {
            logging::error("Failed to load the changed TLS files", {{"error", std::string(e.what())}});
          }
          // Building the context gave this worker thread OpenSSL state of its own (its random
          // generators, its error queue); the thread may wait idle until the process ends, so
          // that state is let go now, as the I/O thread's is when serving ends.
          OPENSSL_thread_stop();
          // Serving may have ended meanwhile: then the connection just closes.
          asio::post(self->io, [self, held, &context] {
            if (self->ShuttingDown()) return;
            self->StartSession(context, std::move(*held));
          });
          guard.reset();
        });
    if (started) return;
    // No thread for the reload now: never on this one; a later connection tries again.
    tls->CancelReload();
    socket = std::move(*held);
  }
  std::make_shared<Session<TlsStream>>(shared_from_this(), context, std::move(socket),
                                       tls->Current())
      ->Start();
}

bool HttpServer::State::EvictionPending() const {
  std::lock_guard lock(mu);
  return evicting > 0;
}

bool HttpServer::State::EvictWaiting() {
  std::lock_guard lock(mu);
  // Each eviction closes its connection on that connection's thread: at most one in flight a
  // thread, so that the open descriptors stay within the limit plus the threads.
  if (evicting >= running_io) return false;
  SessionBase* oldest = nullptr;
  for (SessionBase* s : sessions) {
    if (s->Waiting() && (oldest == nullptr || s->WaitingSince() < oldest->WaitingSince())) {
      oldest = s;
    }
  }
  if (oldest == nullptr) return false;
  oldest->Evict();
  ++evicting;
  return true;
}

namespace {

// Every connection and refusal needs a descriptor, and each I/O thread three for its reactor
// and at most one of a connection it is closing after an eviction: the soft limit is raised
// toward the hard one when it would run out before max_connections.
void MakeRoomForConnections(std::size_t max_connections, std::size_t io_threads) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t want = static_cast<rlim_t>(2 * max_connections + 4 * io_threads + 64);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= want) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

// An I/O thread's loop, until `context` has nothing left to do.
void HttpServer::State::Run(asio::io_context& context) {
  // Handlers catch what they expect; anything else is logged and the loop goes on, so that no
  // connection can end the process.
  for (;;) {
    try {
      context.run();
      break;
    } catch (const std::exception& e) {
      logging::error("An HTTP connection failed", {{"error", std::string(e.what())}});
    } catch (...) {
      logging::error("An HTTP connection failed");
    }
  }
  // OpenSSL keeps per-thread state (its random generators) for the thread that ran the
  // handshakes; it is let go here, since this thread may outlive serving until the process
  // ends.
  if (tls != nullptr) OPENSSL_thread_stop();
}

// On the first I/O thread, the listener's.
void HttpServer::State::BeginShutdown() {
  error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  std::lock_guard lock(mu);
  for (SessionBase* s : sessions) s->OnShutdown();
}

// Any thread: each connection is closed on its own.
void HttpServer::State::AbortAll() {
  std::lock_guard lock(mu);
  for (SessionBase* s : sessions) s->Abort();
}

HttpServer::HttpServer(std::string address, Router router, ServerLimits limits,
                       std::shared_ptr<TlsContextSource> tls)
    : state_(std::make_shared<State>(std::move(address), std::move(router), limits,
                                     std::move(tls))) {}

bool HttpServer::tls() const { return state_->tls != nullptr; }

HttpServer::~HttpServer() { state_->workers->Stop(); }

const std::string& HttpServer::address() const { return state_->address; }

namespace {

Result<tcp::endpoint> ResolveListenAddress(asio::io_context& io, const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error("missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error("too many colons in address");
  }
  error_code ec;
  tcp::resolver resolver(io);
  auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
  auto results = host.empty() ? resolver.resolve(tcp::v6(), "", port, flags, ec)
                              : resolver.resolve(host, port, flags, ec);
  if ((ec || results.empty()) && host.empty()) {
    results = resolver.resolve(tcp::v4(), "", port, flags, ec);
  }
  if (ec) return Error(ec.message());
  if (results.empty()) return Error("no suitable address found");
  return results.begin()->endpoint();
}

}  // namespace

Status HttpServer::ListenAndServe() {
  auto& s = *state_;
  auto fail = [&](std::string_view op, const std::string& message) -> Status {
    error_code ignored;
    s.acceptor.close(ignored);
    {
      std::lock_guard lock(s.mu);
      s.listen_done = true;
    }
    s.cv.notify_all();
    return Errorf("listen tcp {}: {}{}", s.address, op, message);
  };
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) {
      s.listen_done = true;
      s.cv.notify_all();
      return Ok();
    }
  }
  auto endpoint = ResolveListenAddress(s.io, s.address);
  if (!endpoint.ok()) return fail("", endpoint.error().message());
  error_code ec;
  s.acceptor.open(endpoint->protocol(), ec);
  if (ec) return fail("socket: ", ec.message());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    s.acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  s.acceptor.bind(*endpoint, ec);
  if (ec) return fail("bind: ", ec.message());
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: ", ec.message());
  MakeRoomForConnections(s.limits.max_connections, 1 + s.more_io.size());
  {
    std::lock_guard lock(s.mu);
    s.port = s.acceptor.local_endpoint(ec).port();
    s.listen_done = true;
  }
  s.cv.notify_all();
  // The other I/O threads wait for connections until this one's loop ends (the listener is
  // closed and its own connections are done), then run until theirs are done.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  std::vector<std::thread> threads;
  idle.reserve(s.more_io.size());
  threads.reserve(s.more_io.size());  // no growth that could throw with threads running
  for (auto& context : s.more_io) {
    idle.push_back(asio::make_work_guard(*context));
    try {
      threads.emplace_back([&s, &context = *context] { s.Run(context); });
    } catch (const std::system_error& e) {
      logging::error("Failed to start an HTTP I/O thread", {{"error", std::string(e.what())}});
      idle.pop_back();
      break;  // the connections go to the threads that run
    }
  }
  s.running_io = 1 + threads.size();
  s.Accept();
  s.Run(s.io);
  idle.clear();
  for (auto& t : threads) t.join();
  return Ok();
}

Status HttpServer::Shutdown(std::chrono::steady_clock::duration deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  {
    std::lock_guard lock(state_->mu);
    state_->shutting_down = true;
  }
  state_->cv.notify_all();
  // The handler holds no strong reference, so a handler that never runs keeps nothing alive.
  std::weak_ptr<State> weak = state_;
  asio::post(state_->io, [weak] {
    if (auto s = weak.lock()) s->BeginShutdown();
  });
  std::unique_lock lock(state_->mu);
  if (state_->cv.wait_until(lock, until, [&] { return state_->sessions.empty(); })) return Ok();
  lock.unlock();
  // Not through the listener's thread, whose loop may have ended while other threads still
  // have connections.
  state_->AbortAll();
  return Error(std::string(kDeadlineExceeded));
}

std::size_t HttpServer::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions.size();
}

bool HttpServer::WaitForHandlers(std::chrono::steady_clock::duration deadline) {
  return state_->workers->WaitUntilIdle(std::chrono::steady_clock::now() + deadline);
}

std::optional<std::uint16_t> HttpServer::WaitListening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return state_->listen_done || state_->shutting_down; });
  return state_->port;
}

}  // namespace zorvane::http
