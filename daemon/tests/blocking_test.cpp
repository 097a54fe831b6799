/*
 * Tests BlockingPool from the outside: each job is awaited by a coroutine on a private io_context,
 * and its result is checked as ok, error or panic. The tests cover how a job's outcome gets back
 * to the coroutine that awaits it, how the pool grows, caps and reuses threads, and how idle
 * threads end after their keep-alive. They also cover how join, destruction and abandoned waits
 * treat jobs that are still running. Gate and wait_until_idle pause a job, or wait for a thread to
 * go idle, with bounded waits so that a fault fails a test instead of hanging it.
 */
#include "blocking.hpp"

#include <kelpdm/log.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelpdmd {

using kelpdm::Error;
namespace log = kelpdm::log;
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Runs one coroutine to its end on a fresh io_context and hands back what it returned.
template <class T>
T run_coroutine(asio::awaitable<T> body) {
    // A fresh io_context per call keeps tests apart; run() returns once the spawned coroutine and
    // the work it started have finished.
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    // The lambda takes body by reference, which holds because io.run() finishes before this
    // function returns; the completion handler receives the coroutine's exception, if there was
    // one.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(body)); },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    // Without an exception the body ran to its end and emplaced its value, so the dereference
    // below has something to read.
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// A gate that a job waits at until the test opens it; bounded so that a fault fails the test
// instead of hanging it.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        // Returns false after 10 s without open(); the predicate also covers an open() that came
        // before the wait began.
        return cv_.wait_for(lock, 10s, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(BlockingPool, JobValueComesBack) {
    BlockingPool pool;
    auto result = run_coroutine(pool.run([] { return 42; }));
    ASSERT_TRUE(result.is_ok());
    EXPECT_TRUE(result.is_finished());
    EXPECT_EQ(result.value(), 42);
}

TEST(BlockingPool, MoveOnlyValueComesBack) {
    BlockingPool pool;
    auto result = run_coroutine(pool.run([] { return std::make_unique<std::string>("moved"); }));
    ASSERT_TRUE(result.is_ok());
    EXPECT_EQ(*result.value(), "moved");
}

TEST(BlockingPool, VoidJobFinishes) {
    BlockingPool pool;
    bool ran = false;
    auto result = run_coroutine(pool.run([&] { ran = true; }));
    EXPECT_TRUE(result.is_ok());
    EXPECT_TRUE(ran);
}

TEST(BlockingPool, JobRunsOffTheCallersThread) {
    BlockingPool pool;
    auto caller = std::this_thread::get_id();
    auto result = run_coroutine(pool.run([] { return std::this_thread::get_id(); }));
    EXPECT_NE(result.value(), caller);
}

// A kelpdm Error thrown by the job counts as a finished job with an error result, not as a panic.
TEST(BlockingPool, KelpdmErrorIsANormalResult) {
    BlockingPool pool;
    auto result = run_coroutine(pool.run([]() -> int { throw Error("Failed to do it"); }));
    EXPECT_TRUE(result.is_finished());
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(), "Failed to do it");
}

// Any other exception makes the result a panic and an unfinished job, with the exception's what()
// after a fixed prefix.
TEST(BlockingPool, OtherExceptionIsAPanic) {
    BlockingPool pool;
    auto result = run_coroutine(pool.run([] { throw std::logic_error("broken invariant"); }));
    EXPECT_FALSE(result.is_finished());
    ASSERT_TRUE(result.is_panic());
    EXPECT_EQ(result.panic().description, "blocking job panicked: broken invariant");
}

// A thrown value with no what(), here an int, is described as an unknown exception.
TEST(BlockingPool, NonStandardExceptionIsAPanic) {
    BlockingPool pool;
    auto result = run_coroutine(pool.run([] { throw 7; }));
    ASSERT_TRUE(result.is_panic());
    EXPECT_EQ(result.panic().description, "blocking job panicked: unknown exception");
}

// Every concurrent job needs a thread of its own: jobs that wait for each other would never
// end on a pool of fixed, smaller size.
TEST(BlockingPool, GrowsSoThatConcurrentJobsAllRun) {
    // Each job blocks until all 24 have arrived, so a job returns true only if the default pool
    // ran all 24 at once.
    constexpr int kJobs = 24;
    BlockingPool pool;
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    auto job = [&] {
        std::unique_lock lock(mutex);
        ++arrived;
        cv.notify_all();
        // wait_for with a predicate returns the predicate's value, so a job returns false if some
        // other job never started within 10 s.
        return cv.wait_for(lock, 10s, [&] { return arrived == kJobs; });
    };
    asio::io_context io;
    int all_met = 0;
    for (int i = 0; i < kJobs; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto result = co_await pool.run(job);
                // Only a job that saw every other one arrive is counted.
                if (result.is_ok() && result.value()) ++all_met;
            },
            asio::detached);
    }
    io.run();
    EXPECT_EQ(all_met, kJobs);
}

TEST(BlockingPool, QueuesBeyondItsBound) {
    // The bound is 2 threads, with 6 jobs of 20 ms each, so at least 4 of them must wait in the
    // queue.
    BlockingPool pool(2);
    std::atomic<int> running = 0;
    std::atomic<int> most = 0;
    asio::io_context io;
    int done = 0;
    for (int i = 0; i < 6; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await pool.run([&] {
                    int now = ++running;
                    int seen = most.load();
                    // Raises most to now unless it is already higher; on a failed exchange seen is
                    // reloaded. For example, with most at 1 and now at 2 the exchange sets 2, but
                    // if another job has already stored 2, seen becomes 2 and the loop stops.
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    std::this_thread::sleep_for(20ms);
                    --running;
                });
                ++done;
            },
            asio::detached);
    }
    io.run();
    EXPECT_EQ(done, 6);
    // Never more than 2 at once shows that the extra jobs queued instead of getting threads of
    // their own.
    EXPECT_LE(most.load(), 2);
    EXPECT_LE(pool.thread_count(), 2u);
}

// Waits (bounded) until the thread that handed over a result has gone back to waiting.
void wait_until_idle(const BlockingPool& pool, std::size_t count) {
    // At most 1000 polls of 1 ms. The awaiting coroutine can resume before the worker is back to
    // waiting, so without this pause the next job could start a second thread.
    for (int i = 0; i < 1000 && pool.idle_thread_count() < count; ++i) {
        std::this_thread::sleep_for(1ms);
    }
}

TEST(BlockingPool, IdleThreadIsReused) {
    BlockingPool pool;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 5; ++i) {
        // Each job returns the id of the thread that ran it.
        threads.insert(run_coroutine(pool.run([] { return std::this_thread::get_id(); })).value());
        wait_until_idle(pool, 1);
    }
    // A single distinct id means one thread served all five jobs in turn.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, IdleThreadsEndAfterKeepAlive) {
    // A 20 ms keep-alive, so the one thread started here should end soon after its job.
    BlockingPool pool(BlockingPool::kDefaultMaxThreads, 20ms);
    run_coroutine(pool.run([] {}));
    // Polls for at most 500 × 10 ms, about 5 s.
    for (int i = 0; i < 500 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.thread_count(), 0u);
    // A pool whose threads have all ended still takes work.
    EXPECT_EQ(run_coroutine(pool.run([] { return 5; })).value(), 5);
}

// The waiter of a job can stop waiting (here it loses a race against a timer) while the job
// goes on; the job's late result is dropped.
TEST(BlockingPool, AbandonedWaitEndsAtOnceWhileTheJobRunsOn) {
    using namespace asio::experimental::awaitable_operators;
    BlockingPool pool;
    Gate gate;
    std::atomic<bool> job_ended = false;
    std::optional<bool> job_ended_when_wait_ended;
    std::optional<std::size_t> winner;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
            // operator|| yields a variant naming whichever operation finished first; index 1 is
            // the timer.
            auto first = co_await (pool.run([&] {
                // The job stays at the gate until the waiter has given up, so it cannot win the
                // race.
                gate.wait();
                job_ended = true;
                return 1;
            }) || timer.async_wait(asio::use_awaitable));
            winner = first.index();
            // Records whether the job had ended at the moment the wait ended; it must not have.
            job_ended_when_wait_ended = job_ended.load();
            // The gate opens only after the wait has ended, so the job ends on its own afterwards.
            gate.open();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(winner, 1u);
    EXPECT_EQ(job_ended_when_wait_ended, false);
    // join waits for the job started by run() even though nothing awaits its result any more.
    pool.join();
    EXPECT_TRUE(job_ended);
}

TEST(BlockingPool, JoinWaitsForARunningDetachedJob) {
    BlockingPool pool;
    std::atomic<bool> ended = false;
    std::promise<void> started;
    // A detached job has no waiter; the promise tells the test when it has begun.
    pool.spawn_detached([&] {
        started.set_value();
        std::this_thread::sleep_for(100ms);
        ended = true;
    });
    // Waiting here makes join meet a job that is already running.
    started.get_future().wait();
    pool.join();
    EXPECT_TRUE(ended);
}

TEST(BlockingPool, AnAbandonableJobDeliversItsResult) {
    BlockingPool pool;
    EXPECT_EQ(run_coroutine(pool.run_abandonable([] { return 7; })).value(), 7);
    EXPECT_TRUE(run_coroutine(pool.run_abandonable([]() -> int { throw Error("no"); })).is_error());
}

// A join neither waits for an abandonable job nor lets the job reach its waiter afterwards.
TEST(BlockingPool, JoinLeavesAnAbandonableJobRunningAndCutsItOff) {
    // Shared pointers, because the job outlives the block that holds the pool and the io_context;
    // the job captures them by value.
    auto gate = std::make_shared<Gate>();
    auto ended = std::make_shared<std::promise<void>>();
    auto started = std::make_shared<std::promise<void>>();
    // Set only if the waiter ever resumes after the job.
    std::optional<bool> delivered;
    {
        asio::io_context io;
        BlockingPool pool;
        // Named: the coroutine reads its captures through the lambda, which must outlive it.
        auto waiter = [&]() -> asio::awaitable<void> {
            // Named, not a temporary: g++ 12 destroys temporaries in a co_await twice.
            auto job = [gate, ended, started] {
                started->set_value();
                gate->wait();
                ended->set_value();
                return 1;
            };
            auto waiting = pool.run_abandonable(std::move(job));
            auto result = co_await std::move(waiting);
            delivered = result.is_ok();
        };
        asio::co_spawn(io, waiter(), asio::detached);
        // io runs on another thread because pool.join() below blocks this one.
        std::thread runner([&] { io.run(); });
        started->get_future().wait();
        const auto before = std::chrono::steady_clock::now();
        pool.join();
        // The job sits at the gate for up to 10 s, so a join that returns within 1 s did not wait
        // for it.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        // As at the daemon's exit: the run time stops and drops the waiter.
        io.stop();
        runner.join();
    }
    // The future is taken before the gate opens, so the job's end can be observed after the pool
    // is gone.
    auto job_end = ended->get_future();
    // Opened only now, after the pool and the io_context have been destroyed; the job still runs
    // to its end.
    gate->open();
    EXPECT_EQ(job_end.wait_for(10s), std::future_status::ready);
    // The waiter never resumed, so the job's result reached no one.
    EXPECT_FALSE(delivered.has_value());
}

TEST(BlockingPool, DestructorRunsQueuedJobs) {
    std::atomic<int> ran = 0;
    {
        // One thread and four queued jobs of 5 ms each; the pool's destruction at the end of the
        // block must still run all four.
        BlockingPool pool(1);
        for (int i = 0; i < 4; ++i) {
            pool.spawn_detached([&] {
                std::this_thread::sleep_for(5ms);
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran, 4);
}

TEST(BlockingPool, NoNewJobsAfterJoin) {
    BlockingPool pool;
    pool.join();
    // After join, spawn_detached throws instead of queuing.
    EXPECT_THROW(pool.spawn_detached([] {}), Error);
    // A waiter gets a failed job, not an exception.
    auto late = run_coroutine(pool.run([] {}));
    // run() on a stopped pool yields a panic result.
    ASSERT_TRUE(late.is_panic());
    EXPECT_THAT(late.panic().description, HasSubstr("the pool has stopped"));
    EXPECT_TRUE(run_coroutine(pool.run_abandonable([] {})).is_panic());
    // A second join neither throws nor blocks.
    pool.join();  // idempotent
}

TEST(BlockingPool, DetachedPanicIsLogged) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Jobs log from pool threads, so the collected lines are guarded by a mutex.
    log::init(log::Options{});
    log::set_output([&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    {
        // Destroying the pool at the end of the block makes both jobs finish before the lines are
        // read.
        BlockingPool pool;
        pool.spawn_detached([] { throw std::runtime_error("lost"); });
        pool.spawn_detached([] { throw Error("an ordinary failure"); });
    }
    // The output callback refers to this function's locals, so it is removed before they are used.
    log::set_output(nullptr);
    // Only the panic is logged; the detached job's kelpdm Error produces no line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Blocking job failed"));
    EXPECT_THAT(lines[0], HasSubstr("blocking job panicked: lost"));
}

}  // namespace
}  // namespace kelpdmd
