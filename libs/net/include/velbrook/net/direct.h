// Direct links: a secure session over a byte pipe that needs no relay (a
// page pipe, the local service's pipe). The initiator writes one framed
// hello made against the responder's static key with the direct prologue;
// the responder checks the initiator's key and the hello's payload, writes
// one framed answer (52 bytes on the pipe), and both run their session over
// the same pipe with the same framing.
//
//   auto r = co_await accept_direct(std::move(pipe), host.private_key, authorize);
//   if (r) forward_streams(r->session, far, busy);
//   else std::cerr << "page pipe: " << r.error().to_string() << "\n";
//
// Stopping either (racing it against a stop signal) drops the handshake and
// the pipe halves it holds, the answer's write included.
#pragma once

#include <velbrook/net/carrier.h>
#include <velbrook/net/session.h>
#include <velbrook/noise.h>
#include <velbrook/relay/errors.h>
#include <velbrook/result.h>
#include <velbrook/rt/clock.h>
#include <velbrook/rt/time.h>

#include <chrono>
#include <functional>
#include <span>

namespace velbrook::net {

struct DirectTimings {
  std::chrono::milliseconds hello{15'000};   // responder: until the hello is read
  std::chrono::milliseconds answer{15'000};  // initiator: until the answer is read
};

struct DirectOptions {
  DirectTimings timings{};
  SessionOptions session{};  // its clock also times the handshake
};

// Called once per hello with the initiator's static key and the hello's
// payload; true lets the link go on. Must not block.
using Authorize = std::function<bool(const noise::Key& initiator, std::span<const std::uint8_t> payload)>;

struct DirectAccepted {
  Session session;  // side 1
  noise::Key initiator_key{};
};

inline constexpr std::string_view kClosedBeforeHandshake = "closed before the handshake";

template <class Reader, class Writer>
Awaitable<Result<DirectAccepted, relay::RelayError>> accept_direct(
    Reader reader, Writer writer, noise::Key local_private, const Authorize& authorize,
    DirectOptions options = {}) {
  using relay::RelayError;
  rt::Clock& clock = options.session.clock ? *options.session.clock : rt::steady_clock();
  auto hello = co_await rt::with_deadline(clock, read_frame(reader),
                                          rt::Clock::duration(options.timings.hello));
  if (!hello) co_return fail(RelayError::timed_out(relay::kWaitHello));
  if (std::holds_alternative<SourceEnd>(*hello))
    co_return fail(RelayError::other(std::string(kClosedBeforeHandshake)));
  if (auto* f = std::get_if<SourceFailure>(&*hello)) co_return fail(RelayError::other(f->text));
  auto accepted =
      noise::Responder::accept(local_private, noise::direct_prologue(), std::get<Message>(*hello));
  if (!accepted) co_return fail(RelayError::from_noise(accepted.error()));
  if (!authorize || !authorize(accepted->initiator_key, accepted->payload))
    co_return fail(RelayError::not_accepted());
  const noise::Key initiator = accepted->initiator_key;
  auto answered = std::move(accepted->responder).answer();
  if (!answered) co_return fail(RelayError::from_noise(answered.error()));
  // No deadline of its own: the caller's stop signal ends it.
  auto wrote = co_await write_frame(writer, answered->answer);
  if (!wrote) co_return fail(RelayError::other(std::move(wrote.error())));
  auto ex = co_await rt::asio::this_coro::executor;
  Session s = Session::start(ex, framed_carrier(std::move(reader), std::move(writer)),
                             std::move(answered->channel), 1, options.session);
  co_return DirectAccepted{std::move(s), initiator};
}

// Over one full-duplex stream.
template <class Stream>
Awaitable<Result<DirectAccepted, relay::RelayError>> accept_direct(
    Stream stream, noise::Key local_private, const Authorize& authorize, DirectOptions options = {}) {
  auto shared = std::make_shared<Stream>(std::move(stream));
  co_return co_await accept_direct(detail::SharedHalf<Stream>(shared),
                                   detail::SharedHalf<Stream>(shared), local_private, authorize,
                                   options);
}

// The initiator's side: hello out, answer in within the answer deadline
// ("timed out waiting for the computer's answer"); a pipe that ends instead
// of answering, or an answer that does not complete the handshake, is
// NotAccepted.
template <class Reader, class Writer>
Awaitable<Result<Session, relay::RelayError>> dial_direct(
    Reader reader, Writer writer, noise::Key local_private, noise::Key responder_public,
    std::span<const std::uint8_t> payload, DirectOptions options = {}) {
  using relay::RelayError;
  rt::Clock& clock = options.session.clock ? *options.session.clock : rt::steady_clock();
  auto started =
      noise::Initiator::start_with(local_private, responder_public, noise::direct_prologue(), payload);
  if (!started) co_return fail(RelayError::from_noise(started.error()));
  auto wrote = co_await write_frame(writer, started->hello);
  if (!wrote) co_return fail(RelayError::other(std::move(wrote.error())));
  auto answer = co_await rt::with_deadline(clock, read_frame(reader),
                                           rt::Clock::duration(options.timings.answer));
  if (!answer) co_return fail(RelayError::timed_out(relay::kWaitAnswer));
  if (std::holds_alternative<SourceEnd>(*answer)) co_return fail(RelayError::not_accepted());
  if (auto* f = std::get_if<SourceFailure>(&*answer)) co_return fail(RelayError::other(f->text));
  auto channel = std::move(started->initiator).finish(std::get<Message>(*answer));
  if (!channel) co_return fail(RelayError::not_accepted());
  auto ex = co_await rt::asio::this_coro::executor;
  co_return Session::start(ex, framed_carrier(std::move(reader), std::move(writer)),
                           std::move(*channel), 0, options.session);
}

template <class Stream>
Awaitable<Result<Session, relay::RelayError>> dial_direct(
    Stream stream, noise::Key local_private, noise::Key responder_public,
    std::span<const std::uint8_t> payload, DirectOptions options = {}) {
  auto shared = std::make_shared<Stream>(std::move(stream));
  co_return co_await dial_direct(detail::SharedHalf<Stream>(shared),
                                 detail::SharedHalf<Stream>(shared), local_private,
                                 responder_public, payload, options);
}

}  // namespace velbrook::net
