// Everything of the async layer in one include.
#pragma once

#include <velbrook/rt/asio.h>
#include <velbrook/rt/channel.h>
#include <velbrook/rt/clock.h>
#include <velbrook/rt/duplex.h>
#include <velbrook/rt/mutex.h>
#include <velbrook/rt/notify.h>
#include <velbrook/rt/oneshot.h>
#include <velbrook/rt/runtime.h>
#include <velbrook/rt/task.h>
#include <velbrook/rt/time.h>
#include <velbrook/rt/watch.h>
