// The stand-in service's life: "start" puts it in the background and
// answers once it listens; "run" keeps it in the foreground. Either way it
// writes velbrookd.pid, appends to logs/velbrookd.log, takes attach.sock
// (mode 0600 in its 0700 home) after clearing a stale one, and refuses to
// start while another service answers there. SIGTERM or SIGINT stops it;
// it then removes its socket and its pid file.
#pragma once

#include <string>
#include <string_view>

#include "velbrook/result.h"
#include "velbrook/service/paths.h"
#include "velbrook/standin/server.h"

namespace velbrook::standin {

// Appends lines to the service's log file, one write per line.
class Log {
 public:
  explicit Log(service::Path file) : file_(std::move(file)) {}
  void line(std::string_view text) const;

 private:
  service::Path file_;
};

enum class SocketState {
  absent,  // nothing at the path
  stale,   // a socket that nobody answers on
  live,    // a socket that a service answers on
  other,   // something else, or a socket that cannot be tried
};
SocketState probe_socket(const service::Path& path);

// A listening Unix socket at path, made with mode 0600; the descriptor, or
// the failure's text.
Result<int, std::string> listen_at(const service::Path& path, int backlog);

// Runs the service in this process until a stop signal. ready_fd, when not
// -1, is told "ok" once it listens, or "fail <text>" when the start failed,
// and closed. Answers the exit code.
int run_service(const service::Paths& paths, int ready_fd, const ServerOptions& options = {});

// Starts the service in the background and answers 0 once it listens, or 1
// (the reason on standard error) when its start failed.
int start_service(const service::Paths& paths);

}  // namespace velbrook::standin
