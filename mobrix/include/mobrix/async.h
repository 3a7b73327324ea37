// The awaitable type of the device link's asynchronous operations.
//
// Every operation that talks to usbmuxd or a phone is a C++20 coroutine on standalone asio:
// call it from your own coroutine with `co_await` (co_spawn it on an io_context or thread
// pool to start one). Operations take their executor from the awaiting coroutine and have no
// time-outs of their own; cancel by closing the io_context. Only <asio/awaitable.hpp> is
// pulled in here; the sockets and the coroutine bodies stay in the library's own files.
#pragma once

#include <asio/awaitable.hpp>

#include "mobrix/error.h"

namespace mobrix {

// An asynchronous operation that completes with a T or a MobrixError.
template <class T>
using Task = asio::awaitable<Result<T>>;

}  // namespace mobrix
