#include "velbrook/standin/ask.h"

#include "velbrook/json/reader.h"
#include "velbrook/net/parts.h"
#include "velbrook/service/devices.h"
#include "velbrook/service/pipe.h"

namespace velbrook::standin {
namespace {

namespace asio = rt::asio;
using rt::Awaitable;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The next whole message's JSON, or a failure text.
Awaitable<Result<json::Value, std::string>> next_message(net::SessionStream& s,
                                                         std::vector<std::uint8_t>& acc) {
  for (;;) {
    auto ev = co_await s.recv();
    if (!ev) co_return fail(std::string("connection lost"));
    if (auto* r = std::get_if<net::StreamReset>(&*ev)) co_return fail(r->reason);
    auto* d = std::get_if<net::StreamData>(&*ev);
    if (!d) co_return fail(std::string("connection closed"));
    s.consumed(d->bytes.size());
    auto j = net::join_parts(acc, std::move(d->bytes));
    if (std::holds_alternative<net::TooLong>(j)) co_return fail(std::string(net::kMessageTooLong));
    auto* w = std::get_if<net::Whole>(&j);
    if (!w) continue;
    auto v = json::parse(std::string(w->bytes.begin(), w->bytes.end()));
    if (!v) co_return fail(v.error().text());
    co_return std::move(*v);
  }
}

}  // namespace

Awaitable<Result<Report, std::string>> ask_service(service::Paths paths,
                                                   net::DirectOptions options) {
  auto socket = co_await service::connect_pipe_async(paths.attach_socket());
  if (!socket) co_return fail("open the pipe: " + socket.error().display());
  auto host = service::load_or_create_host_key(paths);
  if (!host) co_return fail("the host key: " + host.error().display());
  auto mine = noise::Keypair::generate();
  if (!mine) co_return fail("a key pair: " + mine.error().message());
  auto session = co_await net::dial_direct(std::move(*socket), mine->private_key,
                                           host->public_key, {}, options);
  if (!session) co_return fail("the handshake: " + session.error().to_string());
  auto stream = co_await session->open(bytes(R"({"kind":"control"})"));
  if (!stream) co_return fail("the control stream: " + stream.error().text());
  for (auto request : {R"({"id":1,"op":"hello"})", R"({"id":2,"op":"local"})"}) {
    auto w = co_await stream->write(bytes(request));
    if (!w) co_return fail("a request: " + w.error().text());
  }
  Report report;
  bool have_hello = false, have_local = false;
  std::vector<std::uint8_t> acc;
  while (!have_hello || !have_local) {
    auto m = co_await next_message(*stream, acc);
    if (!m) co_return fail("the replies: " + m.error());
    const json::Value* re = m->find("re");
    if (!re || !re->is_number() || re->as_number().kind() != json::Number::Kind::u64) continue;
    const std::uint64_t id = re->as_number().as_u64();
    const json::Value* ok = m->find("ok");
    if (!ok || !ok->is_bool() || !ok->as_bool()) {
      const json::Value* e = m->find("error");
      co_return fail((id == 1 ? "hello: " : "the status: ") +
                     (e && e->is_string() ? e->as_string() : std::string("refused")));
    }
    const json::Value* data = m->find("data");
    if (id == 1) {
      report.hello = data ? *data : json::Value();
      have_hello = true;
    } else if (id == 2) {
      auto l = service::Local::read(data ? *data : json::Value());
      if (!l) co_return fail("the status: " + l.error().text());
      report.local = std::move(*l);
      have_local = true;
    }
  }
  session->end();
  co_return report;
}

std::string report_line(const Report& r) {
  const json::Value* host = r.hello.find("host");
  std::string line = "velbrookd " + r.local.version + " on " +
                     (host && host->is_string() ? host->as_string() : std::string("computer")) + ": ";
  const auto& relay = r.local.relay;
  if (relay.removed) line += "removed from its account";
  else if (!relay.configured) line += "relay not set up";
  else if (relay.connected) line += "relay connected";
  else if (relay.error.empty()) line += "relay connecting";
  else line += "relay not connected (" + relay.error + ")";
  line += ", " + std::to_string(r.local.devices.size()) + " paired device" +
          (r.local.devices.size() == 1 ? "" : "s");
  line += ", keep-awake " + std::string(r.local.awake.text());
  if (r.local.holding) line += " (holding)";
  return line;
}

}  // namespace velbrook::standin
