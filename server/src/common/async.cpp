/*
 * Turns blocking or callback-driven work into Asio coroutine waits. Each public function builds an
 * initiation object and passes it to async_initiate with use_awaitable, so the coroutine stays
 * suspended until its handler is posted back to the executor it came from. runBlocking runs the
 * work on the file-wide thread pool and keeps any exception so it can be rethrown after resuming.
 * startWorkerPool must run before runBlocking, because OffloadInit dereferences the pool pointer.
 */
#include "common/async.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>

namespace hm {

namespace asio = boost::asio;

namespace {
std::unique_ptr<asio::thread_pool> pool;

struct OffloadInit {
  template <class Handler>
  void operator()(Handler&& handler, std::function<void()>* work, std::exception_ptr* error) const {
    auto home = asio::get_associated_executor(handler);
    // The handler is posted home after the work finishes, whether or not the work threw, so the
    // coroutine resumes on its own executor either way.
    asio::post(pool->get_executor(), [h = std::move(handler), work, error, home]() mutable {
      try {
        (*work)();
      } catch (...) {
        *error = std::current_exception();
      }
      asio::post(home, std::move(h));
    });
  }
};

struct CallbackInit {
  template <class Handler>
  void operator()(Handler&& handler, std::function<void(std::function<void()>)>* start) const {
    auto home = asio::get_associated_executor(handler);
    // The handler is kept behind a shared_ptr because std::function needs a copyable target; done
    // moves it out once, when it runs.
    auto shared = std::make_shared<std::decay_t<Handler>>(std::move(handler));
    std::function<void()> done = [shared, home] { asio::post(home, [shared] { std::move (*shared)(); }); };
    (*start)(std::move(done));
  }
};
}  // namespace

awaitable<void> awaitCallback(std::function<void(std::function<void()>)>& start) {
  CallbackInit init;
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable, &start);
  co_await std::move(op);
}

void startWorkerPool(unsigned threads) { pool = std::make_unique<asio::thread_pool>(threads); }

void stopWorkerPool() {
  if (!pool) return;
  pool->join();
  pool.reset();
}

awaitable<void> runBlocking(std::function<void()>& work) {
  std::exception_ptr error;
  OffloadInit init;
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable, &work, &error);
  co_await std::move(op);
  if (error) std::rethrow_exception(error);
}

}  // namespace hm
