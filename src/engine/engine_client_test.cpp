/*
 * Tests the Docker Engine client from its pure parsers up to whole exchanges over a socket. The
 * parser tests feed strings straight to the functions, while the fixture tests build a client from
 * an environment, create an exec, start it with the id that came back, and decode the framed
 * bytes. The fixture picks either a local test server or an external Engine, and checks that need
 * the server's request log or its misbehaviour modes run only with the local one. The last tests
 * bring their own peers: an unused socket path, a TLS server with throwaway certificates, and a
 * listener that never answers.
 */
#include "engine/engine_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/excerpt.h"
#include "platform/subprocess.h"
#include "support/engine_test_server.h"

namespace zorvane::engine {
namespace {

using ::testing::HasSubstr;
using testing::EngineServerOptions;
using testing::EngineTestServer;
using testing::ReadWholeFile;
using testing::TempDir;
using testing::WriteWholeFile;

// ---- reading the environment -----------------------------------------------------------------

TEST(ParseDockerHost, ReadsUnixAndTcpEndpoints) {
  // One row per URL. `socket_or_host` is compared with the socket path for a unix endpoint and
  // with the host for a tcp one. Port 0 means that the URL gave none, and `base` is the path
  // prefix without its trailing slash, so "/api/" gives "/api" and a lone "/" gives "". The
  // brackets around an IPv6 address are not part of the host.
  struct Case {
    std::string host;
    Endpoint::Kind kind;
    std::string socket_or_host;
    std::uint16_t port;
    std::string base;
  };
  const std::vector<Case> cases{
      {"unix:///var/run/docker.sock", Endpoint::Kind::kUnix, "/var/run/docker.sock", 0, ""},
      {"tcp://127.0.0.1:2376", Endpoint::Kind::kTcp, "127.0.0.1", 2376, ""},
      {"tcp://engine.example:2375/", Endpoint::Kind::kTcp, "engine.example", 2375, ""},
      {"tcp://localhost", Endpoint::Kind::kTcp, "localhost", 0, ""},
      {"tcp://[::1]:2376/api/", Endpoint::Kind::kTcp, "::1", 2376, "/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Result<Endpoint> e = ParseDockerHost(c.host);
    // Fatal, because the lines below read through the result, which holds an endpoint only on
    // success.
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(c.kind == Endpoint::Kind::kUnix ? e->socket_path : e->host, c.socket_or_host);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->base_path, c.base);
  }
}

TEST(ParseDockerHost, RefusesWhatItCannotRead) {
  // Each entry breaks one rule: a missing or unsupported scheme, a relative socket path, an empty
  // host, an empty or non-numeric port, a port above 65535, an IPv6 address without brackets or
  // with an unclosed one, a space in the host, or a query.
  for (std::string host : {"/var/run/docker.sock", "unix://relative.sock", "npipe:////./pipe/x",
                           "ssh://me@host", "tcp://", "tcp://:2375", "tcp://host:", "tcp://host:x",
                           "tcp://host:70000", "tcp://::1:2375", "tcp://[::1", "tcp://a b:1",
                           "tcp://host?x:1"}) {
    EXPECT_FALSE(ParseDockerHost(host).ok()) << host;
  }
}

TEST(EngineClientEnvironment, DefaultsAndNoConnectionAtCreation) {
  // Nothing listens there: making the client must still succeed.
  Result<EngineClient> client = EngineClient::FromEnvironment({});
  // With nothing set, the client gets the local socket, API version 1.43 and no TLS.
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ(client->endpoint().socket_path, "/var/run/docker.sock");
  EXPECT_EQ(client->api_version(), "1.43");
  EXPECT_FALSE(client->uses_tls());

  // The leading "v" is dropped from the setting. Request paths are built as "/v" plus the version,
  // so a kept "v" would give "/vv1.41/".
  client = EngineClient::FromEnvironment({.host = "unix:///nonexistent/engine.sock",
                                          .api_version = "v1.41"});
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->api_version(), "1.41");

  // ParseDockerHost reports port 0 for a URL without a port; by the time the client exists, that 0
  // has been replaced by the plain TCP default, 2375.
  client = EngineClient::FromEnvironment({.host = "tcp://127.0.0.1"});
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->endpoint().port, 2375);
}

TEST(EngineClientEnvironment, RefusesBadSettings) {
  // Two bad certificate directories are prepared: `half` lacks two of the three files, and `junk`
  // has all three with contents that are not PEM. They separate the "file missing" error from the
  // "file unreadable as PEM" error.
  auto dir = TempDir::Make();
  const std::string half = *dir / "half";
  std::filesystem::create_directory(half);
  WriteWholeFile(half + "/ca.pem", "-----BEGIN CERTIFICATE-----\n");  // no cert.pem, key.pem
  const std::string junk = *dir / "junk";
  std::filesystem::create_directory(junk);
  for (auto name : {"ca.pem", "cert.pem", "key.pem"}) WriteWholeFile(junk + "/" + name, "x");

  struct Case {
    EngineEnvironment env;
    // A piece of the message that names the setting or file at fault, so a row cannot pass by
    // failing for some other reason.
    std::string error;
  };
  const std::vector<Case> cases{
      {{.host = "ssh://host"}, "protocol not available"},
      {{.api_version = "latest"}, "DOCKER_API_VERSION"},
      {{.api_version = "1.41/../x"}, "DOCKER_API_VERSION"},
      // Verification asked for, but nothing to verify with: never fall back to plain TCP.
      {{.host = "tcp://127.0.0.1:2376", .tls_verify = "1"}, "DOCKER_CERT_PATH is not"},
      {{.host = "unix:///run/e.sock", .cert_path = half}, "tcp://"},
      {{.host = "tcp://127.0.0.1:2376", .cert_path = half}, "cert.pem"},
      {{.host = "tcp://127.0.0.1:2376", .cert_path = *dir / "none", .tls_verify = "1"}, "ca.pem"},
      {{.host = "tcp://127.0.0.1:2376", .cert_path = junk}, "no PEM block"},
  };
  for (const auto& c : cases) {
    // All these settings are refused when the client is made, before any connection. That differs
    // from an unreachable Engine, which shows only at the first request.
    Result<EngineClient> client = EngineClient::FromEnvironment(c.env);
    ASSERT_FALSE(client.ok()) << c.error;
    EXPECT_THAT(client.error().message(), HasSubstr(c.error));
  }
}

TEST(DecodeFrames, SplitsTheMultiplexedStream) {
  using namespace std::string_literals;
  // A frame is an 8-byte header, with the stream number in byte 0 and the payload length
  // big-endian in bytes 4 to 7, then the payload. The literals are split after the length byte
  // because a hex escape takes every hex digit that follows: "\x0312" would be one escape, not 3
  // and then "12". The `s` suffix keeps the embedded zero bytes, at which a plain C string would
  // end.
  auto frames = DecodeFrames("\x01\0\0\0\0\0\0\x03" "12\n" "\x02\0\0\0\0\0\0\x02" "e\n"s);
  ASSERT_TRUE(frames.ok());
  // Fatal, since the checks below index both frames.
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].stream, 1);
  EXPECT_EQ((*frames)[0].payload, "12\n");
  EXPECT_EQ((*frames)[1].stream, 2);
  EXPECT_EQ((*frames)[1].payload, "e\n");
  // An empty stream is valid and means that the command wrote nothing.
  EXPECT_TRUE(DecodeFrames("").ok());
  EXPECT_FALSE(DecodeFrames("\x01\0\0\0\0\0\0"s).ok());              // short header
  EXPECT_FALSE(DecodeFrames("\x01\0\0\0\0\0\0\x05" "12"s).ok());     // cut payload
  EXPECT_FALSE(DecodeFrames("12\n").ok());                           // no header at all
}

TEST(ExecStdout, KeepsTheStandardOutputFramesOrARawStream) {
  using namespace std::string_literals;
  // The lengths 50 (0x32) and 48 (0x30) are the characters '2' and '0'. If a header leaked into
  // the text, it would add a believable digit to a numeric output, so these rows show that headers
  // are removed and not merely overlooked.
  const std::string err50 = "\x02\0\0\0\0\0\0\x32"s + std::string(50, 'e');  // length byte '2'
  const std::string out48 = "\x01\0\0\0\0\0\0\x30"s + std::string(47, '7') + "\n";
  // In the second row, output frames "9" and "\n" stand between error frames, and the result is
  // "9\n": the standard output payloads are joined in order and the rest dropped. Text without a
  // header passes through unchanged here, though DecodeFrames refuses it. Input that begins like a
  // frame but is cut, or has a nonzero byte among header bytes 1 to 3, is refused and not taken
  // for raw text.
  const struct {
    std::string stream;
    std::optional<std::string> want;  // none: refused
  } cases[] = {
      {"\x01\0\0\0\0\0\0\x03" "12\n"s, "12\n"},
      {err50 + "\x01\0\0\0\0\0\0\x01" "9"s + err50 + "\x01\0\0\0\0\0\0\x01\n"s, "9\n"},
      {out48, std::string(47, '7') + "\n"},
      {err50, ""},
      {"", ""},
      {"12\n", "12\n"},                               // a terminal's raw stream
      {"\x01\0\0\0\0\0\0\x05" "12"s, std::nullopt},  // cut short
      {"\x01\0\0\0\0\0"s, std::nullopt},              // short header
      {"\x01\0\x01\0\0\0\0\x01" "1"s, std::nullopt},   // bad header
  };
  for (const auto& c : cases) {
    Result<std::string> got = ExecStdout(c.stream);
    // An empty result and a refusal are different outcomes: a stream with only error frames
    // succeeds with "", while a cut frame fails. PrintToString makes the zero bytes readable in a
    // failure message.
    ASSERT_EQ(got.ok(), c.want.has_value()) << ::testing::PrintToString(c.stream);
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << ::testing::PrintToString(c.stream);
    }
  }
}

// ---- against a real Engine API server --------------------------------------------------------
//
// By default the tests run against tests/engine/engine_server.py. With ZORVANE_ENGINE_HOST set
// (a DOCKER_HOST value), they run against that Engine instead, in the running container
// ZORVANE_ENGINE_CONTAINER (whose main process is keepalived, and whose /tmp the exporter sees
// at ZORVANE_ENGINE_TMP) and the stopped container ZORVANE_ENGINE_STOPPED.

class EngineClientTest : public ::testing::Test {
 protected:
  // Leaves the same members filled in for either Engine, so that the test bodies differ only where
  // they check `own_server_`. With an external Engine, `server_` stays null and must not be used.
  void SetUp() override {
    dir_ = TempDir::Make();
    ASSERT_TRUE(dir_);
    if (const char* host = std::getenv("ZORVANE_ENGINE_HOST"); host && *host) {
      docker_host_ = host;
      container_ = std::getenv("ZORVANE_ENGINE_CONTAINER");
      container_tmp_ = "/tmp";
      host_tmp_ = std::getenv("ZORVANE_ENGINE_TMP");
      const char* stopped = std::getenv("ZORVANE_ENGINE_STOPPED");
      stopped_ = stopped ? stopped : "";
      own_server_ = false;
      return;
    }
    // The "container" runs its commands on this machine; its main process notes SIGUSR1.
    container_tmp_ = host_tmp_ = dir_->path();
    // The trap is set before "main-ready" is written, because SIGUSR1 would by default end a shell
    // that has no trap yet. The loop sleeps in short steps since a shell runs a trap only after
    // its foreground command has ended, so the signal is noted within about 50 ms.
    const std::string main_script =
        "trap 'echo usr1 >>" + (*dir_ / "main-signals") + "' USR1; "
        "echo ready >" + (*dir_ / "main-ready") + "; while :; do sleep 0.05; done";
    // The keys are the container names used in requests. The stopped container's id differs from
    // its name, and the test Engine's "not running" message quotes that id.
    nlohmann::json containers{
        {"web", {{"state", "running"}, {"id", "0123456789ab"}, {"main", {"sh", "-c", main_script}}}},
        {"stopped", {{"state", "exited"}, {"id", "ba9876543210"}}}};
    server_ = std::make_unique<EngineTestServer>(dir_->path(), containers.dump());
    ASSERT_TRUE(server_->ok()) << server_->failure();
    docker_host_ = server_->docker_host();
    container_ = "web";
    stopped_ = "stopped";
  }

  // Overwrites any host in `env`, so a caller can set other fields, such as the API version, but
  // still reaches the fixture's Engine.
  EngineClient Client(EngineEnvironment env = {}) {
    env.host = docker_host_;
    Result<EngineClient> client = EngineClient::FromEnvironment(env);
    EXPECT_TRUE(client.ok()) << client.error().message();
    return std::move(client).value();
  }

  // Runs `cmd` attached and returns its stream.
  std::string Run(EngineClient& client, const std::vector<std::string>& cmd) {
    // Uses EXPECT and an early return because the fatal ASSERT macros work only in functions
    // returning void. After a failure the caller gets "" or a partial stream, and the test is
    // already marked as failed.
    Result<std::string> id = client.CreateExec(container_, cmd);
    EXPECT_TRUE(id.ok()) << id.error().message();
    if (!id.ok()) return "";
    AttachedOutput out = client.StartExecAttached(*id);
    // Attaching and reading have separate results: the Engine may accept the start and the stream
    // still break off later.
    EXPECT_TRUE(out.attach.ok()) << out.attach.error().message();
    EXPECT_TRUE(out.read.ok()) << out.read.error().message();
    return out.output;
  }

  // Members are destroyed in reverse order, so the server goes before the directory it was given.
  // Keep `dir_` declared first.
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<EngineTestServer> server_;
  bool own_server_ = true;
  // `container_tmp_` and `host_tmp_` name one directory as seen from inside the container and from
  // the test. Commands write through the first and the test reads through the second; with the
  // local server they are equal.
  std::string docker_host_, container_, stopped_, container_tmp_, host_tmp_;
};

TEST_F(EngineClientTest, AttachedExecReturnsTheFramedStreamOfBothOutputs) {
  EngineClient client = Client();
  // The pauses keep the three writes apart. Without them, the order of frames from the two outputs
  // would not be settled, and neighbouring writes could share a frame.
  const std::string raw = Run(client, {"sh", "-c",
                                       "printf 'out one\\n'; sleep 0.1; printf 'err one\\n' >&2; "
                                       "sleep 0.1; printf 'out two\\n'"});
  Result<std::vector<StreamFrame>> frames = DecodeFrames(raw);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_EQ((*frames)[0].stream, 1);
  EXPECT_EQ((*frames)[0].payload, "out one\n");
  EXPECT_EQ((*frames)[1].stream, 2);
  EXPECT_EQ((*frames)[1].payload, "err one\n");
  EXPECT_EQ((*frames)[2].stream, 1);
  EXPECT_EQ((*frames)[2].payload, "out two\n");
  // The headers stay in the bytes returned.
  EXPECT_EQ(raw.substr(0, 8), std::string("\x01\0\0\0\0\0\0\x08", 8));

  if (own_server_) {
    auto requests = server_->Requests();
    // Exactly two requests, create and start: the client sends no ping or version query of its
    // own.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/v1.43/containers/web/exec");
    EXPECT_EQ(requests[0]["content_type"], "application/json");
    // The script text is copied from the request itself, so this compares everything else: the
    // flags, the first two arguments, and that there are no further fields.
    EXPECT_EQ(requests[0]["body"],
              (nlohmann::json{{"AttachStdout", true}, {"AttachStderr", true}, {"Tty", false},
                              {"Cmd", {"sh", "-c", requests[0]["body"]["Cmd"][2]}}}));
    EXPECT_THAT(requests[1]["path"].get<std::string>(), ::testing::MatchesRegex("/v1.43/exec/[0-9a-f]+/start"));
    EXPECT_EQ(requests[1]["body"], (nlohmann::json{{"Detach", false}, {"Tty", false}}));
    // The start request asks to turn the HTTP connection into a raw stream, which then carries the
    // frames.
    EXPECT_EQ(requests[1]["upgrade"], "tcp");
  }
}

TEST_F(EngineClientTest, AttachedExecReadsALargeStreamToItsEnd) {
  EngineClient client = Client();
  // Most of the cap, in several frames.
  const std::string raw = Run(client, {"sh", "-c", "head -c 250000 /dev/zero | tr '\\0' x"});
  Result<std::vector<StreamFrame>> frames = DecodeFrames(raw);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  std::string all;
  for (const auto& f : *frames) all += f.payload;
  EXPECT_EQ(all, std::string(250000, 'x'));
}

// ---- a hostile Engine --------------------------------------------------------------------------

TEST_F(EngineClientTest, AnswersPastTheCapFailNamingIt) {
  if (!own_server_) GTEST_SKIP() << "needs the test Engine";
  const std::string cap = "the Docker Engine's answer is larger than 256 KiB";
  EngineClient client = Client();
  // The cap has to hold wherever the bytes come from: an endless body, endless headers or an
  // oversized error body. Each mode is tried on create, detached start and kill.
  for (std::string how : {R"({"mode": "endless"})", R"({"mode": "endless-headers"})",
                          R"({"mode": "huge-error"})"}) {
    SCOPED_TRACE(how);
    server_->Misbehave(how);
    Result<std::string> id = client.CreateExec(container_, {"true"});
    ASSERT_FALSE(id.ok());
    EXPECT_THAT(id.error().message(), HasSubstr(cap));
    EXPECT_THAT(client.StartExecDetached("0123").error().message(), HasSubstr(cap));
    EXPECT_THAT(client.KillContainer(container_, 10).error().message(), HasSubstr(cap));
  }
  // An attached stream without end: the Engine took the connection over, so the read fails.
  server_->Behave();
  Result<std::string> id = client.CreateExec(container_, {"true"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  // Only the start route misbehaves, and only after the create has succeeded, so the failure can
  // come from the attached stream alone.
  server_->Misbehave(R"({"mode": "endless", "route": "start"})");
  AttachedOutput out = client.StartExecAttached(*id);
  EXPECT_TRUE(out.attach.ok()) << out.attach.error().message();
  ASSERT_FALSE(out.read.ok());
  EXPECT_THAT(out.read.error().message(), HasSubstr(cap));
  // A failed read still hands over what arrived before it, and that part obeys the cap too.
  EXPECT_LE(out.output.size(), kMaxAnswerBytes);
}

TEST_F(EngineClientTest, ErrorBodiesAreQuotedCutToOneKiB) {
  if (!own_server_) GTEST_SKIP() << "needs the test Engine";
  EngineClient client = Client();
  // 200000 bytes is below the answer cap, so the body is read in full and cut only when quoted:
  // 200000 - 1024 = 198976 bytes are left out.
  server_->Misbehave(R"({"mode": "huge-error", "bytes": 200000})");
  Result<std::string> id = client.CreateExec(container_, {"true"});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(),
            "Error response from daemon: " + std::string(1024, 'e') + "... (198976 more bytes)");
}

TEST(ExecIdFromAnswer, TakesOnlyAnIdOfHexDigitsAndQuotesAnExcerptOfWhatItRefuses) {
  const std::string docker_id(64, 'f');
  // An empty `error` marks a row that must succeed. The length limit is tested at 128, which is
  // accepted, and at 2000, which is refused with the first 1024 characters quoted and the other
  // 976 counted. A missing Id, an Id of the wrong type and an answer that is no object share one
  // message.
  const struct {
    std::string answer;
    std::string id;     // wanted id, or
    std::string error;  // the whole error wanted
  } cases[] = {
      {R"({"Id":")" + docker_id + R"("})", docker_id, ""},
      {R"({"Id":"0123ABCDef","Warnings":[]})", "0123ABCDef", ""},
      {R"({"Id":")" + std::string(128, 'a') + R"("})", std::string(128, 'a'), ""},
      {R"({"Warnings":[]})", "", "the Engine's answer to an exec create holds no Id"},
      {R"({"Id":7})", "", "the Engine's answer to an exec create holds no Id"},
      {"[]", "", "the Engine's answer to an exec create holds no Id"},
      {R"({"Id":""})", "",
       "the Engine's answer to an exec create holds an Id that is not 1 to 128 hexadecimal "
       "digits: \"\""},
      // An id goes into the next request's path: nothing but hexadecimal digits.
      {R"({"Id":"../containers/web/kill?signal=9"})", "",
       "the Engine's answer to an exec create holds an Id that is not 1 to 128 hexadecimal "
       "digits: \"../containers/web/kill?signal=9\""},
      {R"({"Id":")" + std::string(2000, 'a') + R"("})", "",
       "the Engine's answer to an exec create holds an Id that is not 1 to 128 hexadecimal "
       "digits: \"" + std::string(1024, 'a') + "... (976 more bytes)\""},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters so that the 2000-digit row does not flood the failure output.
    SCOPED_TRACE(c.answer.substr(0, 80));
    Result<std::string> id = ExecIdFromAnswer(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(id.ok()) << id.error().message();
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().message(), c.error);
    }
  }
}

// The parser's own message quotes the whole token it stopped at: an unterminated id as long as
// the answer cap must not come back whole.
TEST(ExecIdFromAnswer, CutsTheParsersMessageOfAnAnswerThatIsNoJson) {
  // The opening {"Id":" is 7 characters, so the answer is 3 bytes short of the cap: about the
  // longest that a request could deliver to this function.
  const std::string answer = R"({"Id":")" + std::string(kMaxAnswerBytes - 10, 'a');
  Result<std::string> id = ExecIdFromAnswer(answer);
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.error().message(),
              ::testing::StartsWith("cannot read the Engine's answer to an exec create: "));
  EXPECT_THAT(id.error().message(), ::testing::EndsWith(" more bytes)"));
  // Twice the quoting limit leaves room for the fixed prefix and the "more bytes" note around one
  // full excerpt.
  EXPECT_LT(id.error().message().size(), 2 * kMaxQuotedBytes);
}

// Each request gets its own time: a hung Engine fails it with that time named.
TEST_F(EngineClientTest, HungEngineFailsARequestInItsOwnTime) {
  if (!own_server_) GTEST_SKIP() << "needs the test Engine";
  server_->Misbehave(R"({"mode": "hang"})");
  EngineClient client = Client();
  // The first argument limits one request and the second all requests together. Here 200ms is the
  // shorter, so it is the one that runs out and is named.
  client.set_time_limits(std::chrono::milliseconds(200), std::chrono::seconds(5));
  Status killed = client.KillContainer(container_, 10);
  ASSERT_FALSE(killed.ok());
  EXPECT_THAT(killed.error().message(),
              ::testing::EndsWith("/containers/web/kill?signal=10: the Docker Engine did not "
                                  "answer within 200ms"));
}

// All requests get their time in all: when that is shorter than a request's own time, it is
// the one named, and once it is spent a request fails without reaching the Engine. A new limit
// starts a new time in all.
TEST_F(EngineClientTest, HungEngineFailsTheRequestsInTheirTimeInAll) {
  if (!own_server_) GTEST_SKIP() << "needs the test Engine";
  server_->Misbehave(R"({"mode": "hang"})");
  EngineClient client = Client();
  const auto in_all = std::chrono::milliseconds(300);
  // The reverse of the test above: the single request could take 30 seconds, so the 300ms for all
  // requests ends it first.
  client.set_time_limits(std::chrono::seconds(30), in_all);
  Result<std::string> first = client.CreateExec(container_, {"true"});
  ASSERT_FALSE(first.ok());
  EXPECT_THAT(first.error().message(),
              HasSubstr("the Docker Engine's requests took more than 300ms in all"));

  // Whatever the first took, the time in all is spent after this.
  std::this_thread::sleep_for(in_all);
  Status second = client.StartExecDetached("0123");
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(),
              ::testing::EndsWith("/exec/0123/start: the Docker Engine's requests took more than "
                                  "300ms in all"));
  // The first request is in the log too, so the search is for the second one's path and not for an
  // empty log.
  for (const auto& r : server_->Requests()) {
    EXPECT_FALSE(r["path"].get<std::string>().ends_with("/exec/0123/start"))
        << "the request after the time in all reached the Engine";
  }

  server_->Behave();
  // Without new limits this client would stay unusable, since its total time is spent. Run needs
  // two requests, and both must fit in the fresh total.
  client.set_time_limits(std::chrono::seconds(30), std::chrono::seconds(30));
  // 8 header bytes plus the 3 bytes of "hi\n" make 11.
  EXPECT_EQ(Run(client, {"echo", "hi"}), std::string("\x01\0\0\0\0\0\0\x03hi\n", 11));
}

TEST_F(EngineClientTest, ApiVersionFromTheEnvironmentGoesInThePath) {
  // The version has to reach every request, the start as well as the create, so the whole log is
  // checked below.
  EngineClient client = Client({.api_version = "1.41"});
  const std::string raw = Run(client, {"echo", "hi"});
  EXPECT_EQ(raw, std::string("\x01\0\0\0\0\0\0\x03hi\n", 11));
  if (own_server_) {
    for (const auto& r : server_->Requests()) {
      EXPECT_TRUE(r["path"].get<std::string>().starts_with("/v1.41/")) << r.dump();
    }
  }
}

TEST_F(EngineClientTest, DetachedStartRunsTheCommand) {
  EngineClient client = Client();
  // A detached start returns no output, so the command leaves its proof in a file in the shared
  // directory.
  Result<std::string> id =
      client.CreateExec(container_, {"sh", "-c", "echo done >" + container_tmp_ + "/detached"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_TRUE(client.StartExecDetached(*id).ok());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Compares the contents instead of testing that the file exists: the shell creates the file
  // before echo writes to it, so it can briefly be empty. The deadline turns a command that never
  // ran into a failed check below and not an endless wait.
  while (ReadWholeFile(host_tmp_ + "/detached") != "done\n" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ReadWholeFile(host_tmp_ + "/detached"), "done\n");
  if (own_server_) {
    EXPECT_EQ(server_->Requests().back()["body"], (nlohmann::json{{"Detach", true}, {"Tty", false}}));
  }
}

TEST_F(EngineClientTest, UnknownContainerIsRefusedWithTheEnginesMessage) {
  EngineClient client = Client();
  Result<std::string> id = client.CreateExec("no-such-container", {"true"});
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.error().message(), HasSubstr("no-such-container"));
  Status kill = client.KillContainer("no-such-container", 10);
  ASSERT_FALSE(kill.ok());
  EXPECT_THAT(kill.error().message(), HasSubstr("no-such-container"));
  // A name never changes the request's path or query.
  id = client.CreateExec("web/../web?x=1", {"true"});
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.error().message(), HasSubstr("web/../web?x=1"));
}

TEST_F(EngineClientTest, StoppedContainerIsNotRunning) {
  if (stopped_.empty()) GTEST_SKIP() << "no stopped container given (ZORVANE_ENGINE_STOPPED)";
  EngineClient client = Client();
  Result<std::string> id = client.CreateExec(stopped_, {"true"});
  ASSERT_FALSE(id.ok());
  Status kill = client.KillContainer(stopped_, 12);
  ASSERT_FALSE(kill.ok());
  // The exact text is known only for the test server; for an external Engine it is enough that
  // both messages mention "running".
  if (own_server_) {
    EXPECT_EQ(id.error().message(),
              "Error response from daemon: Container ba9876543210 is not running");
  }
  EXPECT_THAT(id.error().message(), HasSubstr("running"));
  EXPECT_THAT(kill.error().message(), HasSubstr("running"));
}

TEST_F(EngineClientTest, KillSignalsTheContainersMainProcess) {
  // One deadline covers both waits below, so the test waits about 10 seconds at most in all.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The test server's main process notes SIGUSR1 in a file; a keepalived as main process (of
  // an external Engine's container) writes its data dump.
  const std::string noted = own_server_ ? *dir_ / "main-signals" : host_tmp_ + "/keepalived.data";
  if (own_server_) {
    // Sending the signal before the script has set its trap would end the main process instead of
    // being noted.
    while (!std::filesystem::exists(*dir_ / "main-ready") &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    // A dump left by an earlier run would satisfy the wait below without any signal having
    // arrived.
    std::filesystem::remove(noted);
  }
  EngineClient client = Client();
  // Signal 10 is SIGUSR1 on common Linux platforms; it is sent as a number, as the query check
  // below shows.
  ASSERT_TRUE(client.KillContainer(container_, 10).ok());
  while (ReadWholeFile(noted).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(ReadWholeFile(noted).empty());
  if (own_server_) {
    // The trap appends one line per signal, so this also shows that no second one had been noted.
    EXPECT_EQ(ReadWholeFile(noted), "usr1\n");
    EXPECT_EQ(server_->Requests().back()["path"], "/v1.43/containers/web/kill");
    EXPECT_EQ(server_->Requests().back()["query"], "signal=10");
  }
}

TEST(EngineClientUnreachable, AttachFailsWhenNothingListens) {
  auto dir = TempDir::Make();
  Result<EngineClient> client =
      EngineClient::FromEnvironment({.host = "unix://" + (*dir / "nothing.sock")});
  // Making the client succeeds even though the socket is missing; each of the four calls then has
  // to report the failure itself. For an attached start it shows in `attach`, as no stream was
  // ever opened.
  ASSERT_TRUE(client.ok());
  EXPECT_FALSE(client->CreateExec("web", {"true"}).ok());
  AttachedOutput out = client->StartExecAttached("0123");
  EXPECT_FALSE(out.attach.ok());
  EXPECT_FALSE(client->StartExecDetached("0123").ok());
  EXPECT_FALSE(client->KillContainer("web", 10).ok());
}

// ---- TLS -------------------------------------------------------------------------------------

// A certificate authority and certificates made with openssl for one test.
class TestPki {
 public:
  explicit TestPki(std::string dir) : dir_(std::move(dir)) {}

  // Makes <name>.pem and <name>.key, self-signed when `ca` is empty, else signed by `ca`.
  bool Make(const std::string& name, const std::string& ca, const std::string& ext = "") {
    // The signing `ca` must have been made first in the same directory, since its .pem and .key
    // are read here. `ext` counts only for signed certificates; the self-signed branch returns
    // before using it.
    const std::string key = dir_ + "/" + name + ".key", pem = dir_ + "/" + name + ".pem";
    std::vector<std::string> argv{"openssl", "req", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                                  "-subj", "/CN=" + name, "-days", "2"};
    if (ca.empty()) {
      argv.insert(argv.end(), {"-x509", "-out", pem});
      return Check(RunCommand(argv));
    }
    argv.insert(argv.end(), {"-out", dir_ + "/" + name + ".csr"});
    if (!Check(RunCommand(argv))) return false;
    // Written even when `ext` is empty, because the signing command below always names this file.
    WriteWholeFile(dir_ + "/" + name + ".ext", ext);
    return Check(RunCommand({"openssl", "x509", "-req", "-in", dir_ + "/" + name + ".csr", "-CA",
                             dir_ + "/" + ca + ".pem", "-CAkey", dir_ + "/" + ca + ".key",
                             "-CAcreateserial", "-days", "2", "-out", pem, "-extfile",
                             dir_ + "/" + name + ".ext"}));
  }
  std::string pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

  // A DOCKER_CERT_PATH directory: ca.pem from `ca`, cert.pem/key.pem from `client`.
  std::string CertPath(const std::string& ca, const std::string& client) const {
    // The directory is named after `ca` alone, and copy_file throws if its target exists. A second
    // call with the same `ca` therefore needs the old directory removed first, whichever client it
    // is for.
    const std::string path = dir_ + "/certs-" + ca;
    std::filesystem::create_directories(path);
    std::filesystem::copy_file(pem(ca), path + "/ca.pem");
    std::filesystem::copy_file(pem(client), path + "/cert.pem");
    std::filesystem::copy_file(key(client), path + "/key.pem");
    return path;
  }

 private:
  // Adds openssl's own error output to the test failure, then lets the caller stop through the
  // returned bool.
  static bool Check(const CommandOutput& out) {
    if (!out.status.ok()) ADD_FAILURE() << out.status.error().message() << out.standard_error;
    return out.status.ok();
  }
  std::string dir_;
};

TEST(EngineClientTls, VerifiesTheEngineAgainstCaPemAndShowsTheClientCertificate) {
  auto dir = TempDir::Make();
  TestPki pki(dir->path());
  ASSERT_TRUE(pki.Make("ca", ""));
  ASSERT_TRUE(pki.Make("other-ca", ""));
  // The address goes in as an IP entry of subjectAltName, which is what a client compares when it
  // connects to an address and not to a host name.
  ASSERT_TRUE(pki.Make("engine", "ca", "subjectAltName=IP:127.0.0.1\n"));
  ASSERT_TRUE(pki.Make("client", "ca"));
  // The Engine accepts only clients with a certificate of "ca".
  EngineTestServer server(dir->path(), R"({"web": {"state": "running"}})",
                          EngineServerOptions{.tcp = true,
                                              .tls_cert = pki.pem("engine"),
                                              .tls_key = pki.key("engine"),
                                              .tls_client_ca = pki.pem("ca")});
  ASSERT_TRUE(server.ok()) << server.failure();

  // The right CA: the Engine is trusted, and it accepts our certificate.
  Result<EngineClient> client = EngineClient::FromEnvironment(
      {.host = server.docker_host(), .cert_path = pki.CertPath("ca", "client"), .tls_verify = "1"});
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE(client->uses_tls());
  Result<std::string> id = client->CreateExec("web", {"echo", "over tls"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  AttachedOutput out = client->StartExecAttached(*id);
  ASSERT_TRUE(out.attach.ok()) << out.attach.error().message();
  // "over tls\n" is 9 bytes, which with the 8-byte header makes 17.
  EXPECT_EQ(out.output, std::string("\x01\0\0\0\0\0\0\x09over tls\n", 17));

  // A CA that did not sign the Engine's certificate: refused, whatever DOCKER_TLS_VERIFY says.
  for (std::string verify : {"1", "", "0"}) {
    // CertPath copies into the same directory on each pass and would throw on the files left by
    // the previous one.
    std::filesystem::remove_all(dir->path() + "/certs-other-ca");
    client = EngineClient::FromEnvironment({.host = server.docker_host(),
                                            .cert_path = pki.CertPath("other-ca", "client"),
                                            .tls_verify = verify});
    // Creation succeeds because the files themselves are well-formed. The mismatch appears only in
    // the TLS handshake of the first request.
    ASSERT_TRUE(client.ok()) << client.error().message();
    Result<std::string> refused = client->CreateExec("web", {"true"});
    ASSERT_FALSE(refused.ok()) << "DOCKER_TLS_VERIFY=" << verify;
    // Looking for "certificate" tells a failed verification from any other connection error. The
    // client certificate is still the one signed by "ca", so it is the check of the Engine that
    // fails.
    EXPECT_THAT(refused.error().message(), HasSubstr("certificate"));
  }
  // Plain HTTP to the TLS port does not get through either.
  client = EngineClient::FromEnvironment({.host = server.docker_host()});
  ASSERT_TRUE(client.ok());
  EXPECT_FALSE(client->CreateExec("web", {"true"}).ok());
}

}  // namespace
}  // namespace zorvane::engine

namespace zorvane::engine {
namespace {

// An Engine that takes connections and never answers.
TEST(EngineClientTimeout, AHungEngineFailsTheRequestInsteadOfBlocking) {
  // The process id keeps test processes running at the same time apart. The path is unlinked first
  // because bind fails if a file is already there.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("zorvane-hung-" + std::to_string(::getpid())))
          .string();
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept: the kernel completes connections into the listen queue by itself,
  // so the client connects and sends, then waits for an answer that never comes.
  ASSERT_EQ(::listen(fd, 8), 0);

  auto client = EngineClient::FromEnvironment({.host = "unix://" + path});
  ASSERT_TRUE(client.ok()) << client.error().message();
  // Sets only the time for one request; the total keeps its default.
  client->set_time_limits(std::chrono::milliseconds(200));
  // The steady clock is not moved by changes to the system time, so the measured span stays true.
  const auto start = std::chrono::steady_clock::now();
  Status killed = client->KillContainer("keepalived", 10);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(killed.ok());
  EXPECT_LT(took, std::chrono::seconds(5));  // a bound, not a speed goal: it must not hang
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace zorvane::engine
