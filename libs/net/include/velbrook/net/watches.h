// Publishing the session's watched values: each wakes readers only when the
// value really changed, except the busy counter, which wakes them on every
// step.
#pragma once

#include <velbrook/net/route.h>
#include <velbrook/rt/watch.h>

#include <memory>

namespace velbrook::net {

// The busy counter as the forwarding and its owner share it.
using BusyCounter = std::shared_ptr<rt::WatchSender<Busy>>;

inline bool publish_route(rt::WatchSender<Route>& tx, const Route& r) { return tx.send(r); }
inline bool publish_progress(rt::WatchSender<Progress>& tx, const Progress& p) {
  return tx.send(p);
}
// active + 1 (and started + 1 when active was 0).
inline bool busy_add(rt::WatchSender<Busy>& tx) {
  tx.send_modify([](Busy& b) {
    if (b.active == 0) ++b.started;
    ++b.active;
  });
  return true;
}
// active - 1.
inline bool busy_sub(rt::WatchSender<Busy>& tx) {
  tx.send_modify([](Busy& b) {
    if (b.active > 0) --b.active;
  });
  return true;
}

}  // namespace velbrook::net
