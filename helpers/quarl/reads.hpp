#pragma once
// The catalog reads of one export, run on a small pool of connections that
// share the leader's snapshot, so that independent queries overlap while
// every row still comes from one moment of the database.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pg.hpp"

namespace quarl {

// One read: the rows of one or more queries, in the order they were run.
using Read = std::function<std::vector<Rows>(Connection&)>;

class ReadPool {
public:
    // `leader` holds the export's transaction; with no workers added, every
    // read runs on it, in the order the results are taken.
    explicit ReadPool(Connection& leader) : leader_(leader) {}
    ~ReadPool();
    ReadPool(const ReadPool&) = delete;
    ReadPool& operator=(const ReadPool&) = delete;

    // Opens up to `count` more connections with the leader's options and
    // starts each with `begin` (which imports the leader's snapshot and
    // repeats its session settings). A connection that cannot be had is done
    // without: the reads it would have run fall to the others.
    void add_workers(const ConnectionOptions& options, const std::string& begin, int count);

    // Queues a read; the number it returns takes its rows.
    size_t submit(Read read);
    // Waits for a read's rows (running it on the leader when no worker has
    // started it yet, and other queued reads meanwhile) and rethrows its
    // failure.
    std::vector<Rows> take(size_t ticket);

    size_t workers() const { return threads_.size(); }

private:
    enum class State { queued, running, done };
    struct Job {
        Read read;
        State state = State::queued;
        std::vector<Rows> rows;
        std::exception_ptr error;
    };
    static void run(Job& job, Connection& conn);
    void work(Connection& conn);

    Connection& leader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;  // a deque keeps each job in place while others are queued
    bool stopping_ = false;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
};

}  // namespace quarl
