/*
 * Turns the web configuration into a gate in front of the routes. Admit asks the rate limiter,
 * then basic authentication, and returns a refusal, a pass or a check still to be run by the
 * caller; Finish adds the configured headers to a response. A null limiter or authenticator means
 * that step is not configured and is skipped.
 */
#include "http/web_gate.h"

#include <boost/beast/http/field.hpp>

#include <map>
#include <string>

#include "base/rate_limiter.h"

namespace zorvane::http {
namespace {

namespace bhttp = boost::beast::http;

ResponseWriter Unauthorized() {
  ResponseWriter w;
  WriteError(w, "401 Unauthorized", 401);
  w.set(bhttp::field::www_authenticate, "Basic");
  return w;
}

// The refusal for an authentication verdict, none when it lets the request through.
std::optional<ResponseWriter> Answer(BasicAuth::Verdict verdict) {
  ResponseWriter w;
  switch (verdict) {
    case BasicAuth::Verdict::kAllowed:
      return std::nullopt;
    case BasicAuth::Verdict::kBusy:
      // Overload, not bad credentials: a 401 here could make a client discard a correct password,
      // so it is told to retry after one second instead.
      WriteError(w, "503 Service Unavailable: too many authentication checks", 503);
      w.set(bhttp::field::retry_after, "1");
      return w;
    case BasicAuth::Verdict::kDenied:
    case BasicAuth::Verdict::kCheck:  // not a verdict of its own: never passed here
      break;
  }
  return Unauthorized();
}

class WebGate : public Gate {
 public:
  WebGate(std::shared_ptr<RateLimiter> limiter, std::unique_ptr<BasicAuth> auth,
          std::map<std::string, std::string> headers)
      : limiter_(std::move(limiter)), auth_(std::move(auth)), headers_(std::move(headers)) {}

  Decision Admit(const HttpRequest& r, const boost::asio::ip::address& client) override {
    // The limit comes first, so a request over it costs no password check.
    if (limiter_) {
      if (Status got = limiter_->Get(); !got.ok()) {
        ResponseWriter w;
        WriteError(w, got.error().message(), 429);
        return {std::move(w), nullptr};
      }
    }
    if (!auth_) return {};
    // Views the request's own storage, so it must not outlive r. It stays unset when the header is
    // missing, and auth_ decides what that means.
    std::optional<std::string_view> authorization;
    const auto fields = r.equal_range(bhttp::field::authorization);
    // Exactly one field: the range is not empty, and the position after its first is its end.
    if (fields.first != fields.second && std::next(fields.first) == fields.second) {
      authorization = std::string_view(fields.first->value().data(), fields.first->value().size());
    } else if (fields.first != fields.second) {
      return {Unauthorized(), nullptr};  // more than one: none is taken
    }
    BasicAuth::Admission admission = auth_->Admit(authorization, client);
    if (admission.verdict != BasicAuth::Verdict::kCheck) {
      return {Answer(admission.verdict), nullptr};
    }
    // The closure owns check and holds neither this nor r, so it can run after Admit has returned.
    return {std::nullopt,
            [check = std::move(admission.check)]() -> std::optional<ResponseWriter> {
              return Answer(check());
            }};
  }

  // Refusals made by Admit lack these headers until they pass through here too.
  void Finish(ResponseWriter& w) const override {
    for (const auto& [name, value] : headers_) w.set(name, value);
  }

 private:
  const std::shared_ptr<RateLimiter> limiter_;
  const std::unique_ptr<BasicAuth> auth_;
  const std::map<std::string, std::string> headers_;
};

}  // namespace

Result<std::shared_ptr<Gate>> NewWebGate(const WebConfig& config, BasicAuthLimits limits) {
  std::shared_ptr<RateLimiter> limiter;
  if (config.rate_limit.interval.count() > 0) {
    auto made = NewRateLimiter(config.rate_limit.interval, config.rate_limit.burst);
    if (!made.ok()) return made.error().Wrap("rate_limit");
    limiter = std::move(*made);
  }
  std::unique_ptr<BasicAuth> auth;
  if (!config.basic_auth_users.empty()) {
    auth = std::make_unique<BasicAuth>(config.basic_auth_users, limits);
  }
  // Success with a null pointer: callers must test for it apart from the error.
  if (!limiter && !auth && config.headers.empty()) return std::shared_ptr<Gate>();
  return std::shared_ptr<Gate>(
      std::make_shared<WebGate>(std::move(limiter), std::move(auth), config.headers));
}

}  // namespace zorvane::http
