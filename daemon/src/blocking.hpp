// The daemon's pool for blocking work: PAM checks, session waits, D-Bus calls and the lists'
// reads run here, so that the one thread of the daemon's coroutines never blocks on them.
//
// The pool grows with demand: a job that finds no idle thread gets a new one, up to
// `kDefaultMaxThreads` threads at once (a bound far above what one seat needs: one thread per
// concurrent password check, per running session wait and per power call). Only beyond that
// bound do jobs queue. Threads that stay idle for `keep_alive` end, so a quiet daemon keeps no
// threads around.
//
// Calls whose result nobody needs once the daemon stops (a power call to the login manager)
// run as abandonable jobs: on a thread of their own that `join` does not wait for. `join` cuts
// such a job off from its waiter (it drops the job's hold on the waiter's channel and
// executor while the io_context still lives), so a job that ends later touches nothing but
// what it owns.
//
// Lifetime: the pool must be destroyed before the io_context whose coroutines await its jobs
// (declare the pool after the io_context). A job of `run` holds work on the awaiting
// coroutine's executor until its result has been handed over, so io_context::run() does not
// return while such a job is still running.
#pragma once

#include <kelpdm/error.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelpdmd {

// A job that ended by an exception that is not a kelpdm::Error: a bug, not a result.
struct JobPanic {
    std::string description;
};

// The outcome of one blocking job: it finished (with its value, or with the kelpdm::Error it
// threw, which is a normal result), or it failed abnormally (JobPanic).
template <class T>
class JobResult {
  public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    // Only for the channel that carries results, which builds one for a wait that ends
    // without a result (and then throws instead of returning it).
    JobResult() : outcome_(JobPanic{"blocking job gave no result"}) {}

    static JobResult finished(Value value) { return JobResult(std::move(value)); }
    static JobResult failed(kelpdm::Error error) { return JobResult(std::move(error)); }
    static JobResult panicked(std::string description) {
        return JobResult(JobPanic{std::move(description)});
    }

    // The job returned or threw a kelpdm::Error.
    bool is_finished() const noexcept { return !is_panic(); }
    // The job returned a value.
    bool is_ok() const noexcept { return std::holds_alternative<Value>(outcome_); }
    bool is_error() const noexcept { return std::holds_alternative<kelpdm::Error>(outcome_); }
    bool is_panic() const noexcept { return std::holds_alternative<JobPanic>(outcome_); }

    Value& value() & { return std::get<Value>(outcome_); }
    Value&& value() && { return std::get<Value>(std::move(outcome_)); }
    const kelpdm::Error& error() const { return std::get<kelpdm::Error>(outcome_); }
    const JobPanic& panic() const { return std::get<JobPanic>(outcome_); }

  private:
    template <class U>
    explicit JobResult(U&& outcome) : outcome_(std::forward<U>(outcome)) {}

    std::variant<Value, kelpdm::Error, JobPanic> outcome_;
};

// The description of an exception that escaped a job, as JobPanic carries it.
std::string describe_panic(std::exception_ptr exception);
// The description of a job that could not be handed to a thread: "blocking job not started:
// Failed to spawn blocking thread: Resource temporarily unavailable (os error 11)".
std::string describe_hand_off(const kelpdm::Error& error);

namespace detail {

// A move-only, type-erased job (std::function needs copyable callables, and jobs carry
// passwords that must not be copied).
class PoolJob {
  public:
    template <class F>
    explicit PoolJob(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
    void operator()() { impl_->call(); }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F&& f) : f(std::move(f)) {}
        explicit Impl(const F& f) : f(f) {}
        void call() override { f(); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

// The tie between an abandonable job and its waiter, which the pool can cut.
class AbandonableLink {
  public:
    virtual ~AbandonableLink() = default;
    // Releases the hold on the waiter; the job's result is dropped from then on.
    virtual void cut() = 0;
};

// Runs `job` and turns whatever it does into a JobResult; never throws.
template <class F, class R = std::invoke_result_t<F&>>
JobResult<R> run_catching(F& job) noexcept {
    try {
        if constexpr (std::is_void_v<R>) {
            job();
            return JobResult<R>::finished({});
        } else {
            return JobResult<R>::finished(job());
        }
    } catch (const kelpdm::Error& e) {
        return JobResult<R>::failed(e);
    } catch (...) {
        return JobResult<R>::panicked(describe_panic(std::current_exception()));
    }
}

}  // namespace detail

class BlockingPool {
  public:
    static constexpr std::size_t kDefaultMaxThreads = 512;
    static constexpr std::chrono::milliseconds kDefaultKeepAlive{10'000};

    // Starts one thread of the pool; replaceable so that tests can make thread creation fail
    // (throwing std::system_error as std::thread does).
    using ThreadStarter = std::function<std::thread(detail::PoolJob body)>;

    explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                          std::chrono::milliseconds keep_alive = kDefaultKeepAlive,
                          ThreadStarter start_thread = {});
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Waits for every queued and running job (see join).
    ~BlockingPool();

    // Runs `job` on a pool thread and waits for its outcome without blocking the caller's
    // thread. The wait can be cancelled (for example as the losing branch of `||`): the
    // coroutine then resumes at once with asio::error::operation_aborted while the job runs on
    // to its end and its result is dropped. The job is taken by value: the coroutine starts
    // only when awaited, and a reference could dangle by then.
    template <class F>
    asio::awaitable<JobResult<std::invoke_result_t<F&>>> run(F job);

    // Like `run`, but on a thread of its own that `join` (and so the daemon's exit) does not
    // wait for: once the pool joins, the job is cut off from its waiter and its result is
    // dropped. The job must own everything it uses.
    template <class F>
    asio::awaitable<JobResult<std::invoke_result_t<F&>>> run_abandonable(F job);

    // Runs `job` on a pool thread with nobody waiting for it; an exception that escapes it is
    // logged (target kelpdmd) and dropped.
    template <class F>
    void spawn_detached(F&& job) {
        submit(detail::PoolJob([job = std::forward<F>(job)]() mutable {
            report_detached(detail::run_catching(job));
        }));
    }

    // Takes no new jobs and waits until every queued and running job has ended. Idempotent;
    // submitting after it throws kelpdm::Error.
    void join();

    // Threads alive right now (running a job or idle); for tests and benchmarks.
    std::size_t thread_count() const;
    // Threads waiting for a job right now.
    std::size_t idle_thread_count() const;

  private:
    template <class T>
    static void report_detached(const JobResult<T>& result) {
        if (result.is_panic()) report_detached_panic(result.panic().description);
    }
    static void report_detached_panic(const std::string& description);

    void submit(detail::PoolJob job);
    // A thread of the pool: SIGTERM and SIGINT blocked, as they belong to the main loop (and
    // must stay blocked in threads that outlive its signal handling).
    std::thread new_thread(detail::PoolJob body);
    // Starts `job` on a detached thread, tied to the pool by `link`; throws kelpdm::Error.
    void start_abandonable(std::shared_ptr<detail::AbandonableLink> link, detail::PoolJob job);
    void worker();
    void reap_finished_locked(std::vector<std::thread>& out);

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    const ThreadStarter start_thread_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable all_done_;
    std::deque<detail::PoolJob> queue_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> exited_;  // threads that ended and wait to be joined
    std::vector<std::weak_ptr<detail::AbandonableLink>> abandonable_;
    std::size_t idle_ = 0;
    std::size_t alive_ = 0;
    bool joining_ = false;
};

template <class F>
asio::awaitable<JobResult<std::invoke_result_t<F&>>> BlockingPool::run(F job) {
    using R = std::invoke_result_t<F&>;
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, JobResult<R>)>;
    auto executor = co_await asio::this_coro::executor;
    // Shared so that a waiter that stops waiting leaves a live channel for the job to fill.
    auto channel = std::make_shared<Channel>(executor, 1);
    // A job that no thread takes is a failed job for the waiter, never an exception of its own.
    std::optional<std::string> not_started;
    try {
        submit(detail::PoolJob(
            [channel, work = asio::make_work_guard(executor), job = std::move(job)]() mutable {
                channel->try_send(asio::error_code{}, detail::run_catching(job));
                // The channel goes before the work: once the work is released the io_context may
                // end, and a channel must not outlive its io_context.
                channel.reset();
                work.reset();
            }));
    } catch (const kelpdm::Error& error) {
        not_started = describe_hand_off(error);
    }
    if (not_started) co_return JobResult<R>::panicked(std::move(*not_started));
    co_return co_await channel->async_receive(asio::use_awaitable);
}

template <class F>
asio::awaitable<JobResult<std::invoke_result_t<F&>>> BlockingPool::run_abandonable(F job) {
    using R = std::invoke_result_t<F&>;
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, JobResult<R>)>;
    using Work = asio::executor_work_guard<asio::any_io_executor>;
    struct Link final : detail::AbandonableLink {
        std::mutex mutex;
        std::shared_ptr<Channel> channel;
        std::optional<Work> work;
        void cut() override {
            std::lock_guard lock(mutex);
            channel.reset();
            work.reset();
        }
        void deliver(JobResult<R> result) {
            std::lock_guard lock(mutex);
            if (!channel) return;
            channel->try_send(asio::error_code{}, std::move(result));
            channel.reset();
            work.reset();
        }
    };
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(executor, 1);
    auto link = std::make_shared<Link>();
    link->channel = channel;
    link->work.emplace(executor);
    std::optional<std::string> not_started;
    try {
        start_abandonable(link, detail::PoolJob([link, job = std::move(job)]() mutable {
                              link->deliver(detail::run_catching(job));
                          }));
    } catch (const kelpdm::Error& error) {
        not_started = describe_hand_off(error);
    }
    if (not_started) co_return JobResult<R>::panicked(std::move(*not_started));
    co_return co_await channel->async_receive(asio::use_awaitable);
}

}  // namespace kelpdmd
