// velbrook_quic_peer: the QUIC side of a remote computer as a process.
//
//   velbrook_quic_peer --cert CERT.pem --key KEY.pem [--bind ADDRESS] [--no-alpn]
//
// Binds a UDP port on ADDRESS (127.0.0.1 unless told), prints "port N" on
// standard output, and echoes every stream of every connection until it is
// killed.
#include "velbrook/peers/quic_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace asio = boost::asio;

static bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

int main(int argc, char** argv) {
  std::string cert, key, bind = "127.0.0.1";
  velbrook::p2p::QuicServerConfig cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cert" && i + 1 < argc) {
      cert = argv[++i];
    } else if (a == "--key" && i + 1 < argc) {
      key = argv[++i];
    } else if (a == "--bind" && i + 1 < argc) {
      bind = argv[++i];
    } else if (a == "--no-alpn") {
      cfg.alpn = false;
    } else {
      std::fprintf(stderr, "velbrook_quic_peer: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!read_file(cert, cfg.certificate_pem) || !read_file(key, cfg.key_pem)) {
    std::fprintf(stderr, "velbrook_quic_peer: cannot read the certificate or the key\n");
    return 2;
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(bind, ec);
  if (ec) {
    std::fprintf(stderr, "velbrook_quic_peer: bad address %s\n", bind.c_str());
    return 2;
  }
  asio::io_context io;
  velbrook::peers::QuicServer server(io.get_executor(), {address, 0}, cfg);
  if (auto started = server.start(); !started) {
    std::fprintf(stderr, "velbrook_quic_peer: %s\n", started.error().c_str());
    return 1;
  }
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](boost::system::error_code, int) {
    server.stop();
    io.stop();
  });
  std::printf("port %u\n", static_cast<unsigned>(server.local_endpoint().port()));
  std::fflush(stdout);
  io.run();
  return 0;
}
