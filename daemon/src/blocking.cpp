/*
 * Implements the growing pool. `submit` queues a job and starts a worker only when the queue
 * outnumbers idle threads and the cap allows; otherwise it wakes one idle worker. Workers take
 * jobs under `mutex_` and run them unlocked. A worker ends after `keep_alive_` without work, or
 * once `joining_` is set and the queue is empty. It then records its id in `exited_`, and a later
 * `submit` or `join` joins it outside the lock. `join` cuts abandonable links, waits for `alive_`
 * to reach zero, then joins every thread.
 */
#include "blocking.hpp"

#include <kelpdm/log.hpp>

#include <pthread.h>

#include <csignal>
#include <system_error>
#include <typeinfo>

namespace kelpdmd {

using kelpdm::Error;
namespace log = kelpdm::log;

// Rethrowing recovers the exception's dynamic type; anything not derived from std::exception gets
// a fixed text.
std::string describe_panic(std::exception_ptr exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return std::string("blocking job panicked: ") + e.what();
    } catch (...) {
        return "blocking job panicked: unknown exception";
    }
}

std::string describe_hand_off(const Error& error) {
    std::string text = "blocking job not started";
    // Each message of the chain is appended after ": ", in chain order.
    for (const std::string& message : error.chain()) text += ": " + message;
    return text;
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           ThreadStarter start_thread)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      start_thread_(std::move(start_thread)) {}

BlockingPool::~BlockingPool() {
    join();
}

void BlockingPool::report_detached_panic(const std::string& description) {
    log::error("kelpdmd", "Blocking job failed", {{"error", description}});
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

std::size_t BlockingPool::idle_thread_count() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

// Needs `mutex_` held. It only moves exited threads out of `threads_`; the caller joins them after
// unlocking.
void BlockingPool::reap_finished_locked(std::vector<std::thread>& out) {
    for (auto id : exited_) {
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (it->get_id() == id) {
                out.push_back(std::move(*it));
                threads_.erase(it);
                break;
            }
        }
    }
    exited_.clear();
}

void BlockingPool::submit(detail::PoolJob job) {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        if (joining_) throw Error("Failed to run blocking job: the pool has stopped");
        reap_finished_locked(finished);
        queue_.push_back(std::move(job));
        // Idle threads count only until they pick a job, so compare with the whole queue: two
        // jobs submitted before one idle thread wakes must not share it.
        if (queue_.size() > idle_ && alive_ < max_threads_) {
            try {
                // `alive_` grows only after the thread has started, so a failed start leaves the
                // count unchanged.
                threads_.push_back(new_thread(detail::PoolJob([this] { worker(); })));
                ++alive_;
            } catch (const std::system_error& e) {
                // With no thread alive, nothing would ever run the queued job. It is taken back
                // and the failure thrown, which `run` turns into a JobPanic.
                if (alive_ == 0) {
                    queue_.pop_back();
                    throw Error::os(e.code().value()).context("Failed to spawn blocking thread");
                }
                // Some thread will take the job once it is free.
            }
        } else {
            work_ready_.notify_one();
        }
    }
    for (auto& t : finished) t.join();
}

std::thread BlockingPool::new_thread(detail::PoolJob body) {
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // The new thread inherits the creating thread's mask. Restore puts the caller's mask back even
    // when thread creation throws.
    pthread_sigmask(SIG_BLOCK, &stop, &previous);
    struct Restore {
        sigset_t mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    return start_thread_ ? start_thread_(std::move(body)) : std::thread(std::move(body));
}

void BlockingPool::start_abandonable(std::shared_ptr<detail::AbandonableLink> link,
                                     detail::PoolJob job) {
    std::lock_guard lock(mutex_);
    if (joining_) throw Error("Failed to run blocking job: the pool has stopped");
    // Expired links are pruned on each start, so the list holds only jobs still tied to a waiter.
    std::erase_if(abandonable_, [](const auto& weak) { return weak.expired(); });
    try {
        new_thread(std::move(job)).detach();
    } catch (const std::system_error& e) {
        throw Error::os(e.code().value()).context("Failed to spawn blocking thread");
    }
    abandonable_.push_back(std::move(link));
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            // Under `joining_`, a worker still drains the queue and leaves only when it is empty.
            if (joining_) break;
            ++idle_;
            // `idle_` counts this thread only while it waits. A timeout with an empty queue
            // returns false and ends the thread.
            bool woken = work_ready_.wait_for(lock, keep_alive_,
                                              [this] { return !queue_.empty() || joining_; });
            --idle_;
            if (!woken) break;
            continue;
        }
        detail::PoolJob job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job's own failures are caught inside it; nothing may end a pool thread early.
        }
        {
            // The job's captures (its result channel, its work on the caller's executor) are
            // released here, before the next job and outside the lock.
            detail::PoolJob released = std::move(job);
        }
        lock.lock();
    }
    // Bookkeeping happens under the lock; `all_done_` wakes `join` waiting for `alive_` to reach
    // zero.
    --alive_;
    exited_.push_back(std::this_thread::get_id());
    all_done_.notify_all();
}

void BlockingPool::join() {
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mutex_);
        joining_ = true;
        work_ready_.notify_all();
        // Abandonable jobs run on; only their hold on the waiters goes, while the waiters'
        // io_context still lives.
        for (auto& weak : abandonable_) {
            if (auto link = weak.lock()) link->cut();
        }
        abandonable_.clear();
        // Waits for every worker, including those still draining the queue, before taking their
        // std::thread objects.
        all_done_.wait(lock, [this] { return alive_ == 0; });
        threads = std::move(threads_);
        threads_.clear();
        exited_.clear();
    }
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
}

}  // namespace kelpdmd
