#pragma once
// The awaitable alias feature modules use, and a way to run blocking work
// (password hashing) on the worker pool and resume on the io thread.
#include <utility>  // before Asio's awaitable header, see the g++ 12 notes
#include <boost/asio/awaitable.hpp>

#include <functional>

namespace hm {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Runs work on the shared worker pool; resumes the caller on its own executor.
// Exceptions thrown by work are rethrown in the caller. work is taken by reference
// so that the caller names it in a local first: g++ 12 mishandles temporaries
// (lambdas, std::function conversions) that live across a co_await.
awaitable<void> runBlocking(std::function<void()>& work);

// Resumes the caller on its own executor once `start` has called, exactly once and from
// any thread, the function it is handed: waits for another process's answer without a
// thread of the pool. Named by the caller for the same reason as work above.
awaitable<void> awaitCallback(std::function<void(std::function<void()>)>& start);

// Must be called once before runBlocking; stops and joins at exit.
void startWorkerPool(unsigned threads);
void stopWorkerPool();

}  // namespace hm
