#include "reads.hpp"

namespace quarl {

void ReadPool::run(Job& job, Connection& conn) {
    try {
        job.rows = job.read(conn);
    } catch (...) {
        job.error = std::current_exception();
    }
}

void ReadPool::add_workers(const ConnectionOptions& options, const std::string& begin, int count) {
    // Connections are opened here, on the calling thread: opening one hides
    // the PG* variables for a moment (see kelm's connection layer), and the
    // worker threads only ever run queries on connections already open.
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<Connection> conn;
        try {
            conn = std::make_unique<Connection>(options);
            conn->exec(begin);
        } catch (const Failure&) {
            // Too many connections, say: the reads go on with those there are.
            return;
        }
        Connection& c = *conn;
        connections_.push_back(std::move(conn));
        threads_.emplace_back([this, &c] { work(c); });
    }
}

size_t ReadPool::submit(Read read) {
    std::lock_guard lock(mutex_);
    jobs_.emplace_back().read = std::move(read);
    changed_.notify_all();
    return jobs_.size() - 1;
}

void ReadPool::work(Connection& conn) {
    std::unique_lock lock(mutex_);
    size_t next = 0;  // every job before it has been started
    for (;;) {
        while (next < jobs_.size() && jobs_[next].state != State::queued) ++next;
        if (stopping_) return;
        if (next == jobs_.size()) {
            changed_.wait(lock);
            continue;
        }
        Job& job = jobs_[next];
        job.state = State::running;
        lock.unlock();
        run(job, conn);
        lock.lock();
        job.state = State::done;
        changed_.notify_all();
    }
}

std::vector<Rows> ReadPool::take(size_t ticket) {
    std::unique_lock lock(mutex_);
    Job& job = jobs_.at(ticket);
    // While the read runs on a worker, the leader runs queued reads rather
    // than wait: its connection is one of the export's few.
    while (job.state != State::done) {
        Job* next = job.state == State::queued ? &job : nullptr;
        for (size_t i = 0; !next && i < jobs_.size(); ++i) {
            if (jobs_[i].state == State::queued) next = &jobs_[i];
        }
        if (!next) {
            changed_.wait(lock);
            continue;
        }
        next->state = State::running;
        lock.unlock();
        run(*next, leader_);
        lock.lock();
        next->state = State::done;
        changed_.notify_all();
    }
    if (job.error) std::rethrow_exception(job.error);
    return std::move(job.rows);
}

ReadPool::~ReadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // A worker finishes the query it is in; its connection then closes and
    // its transaction, read only, ends with it.
    for (auto& t : threads_) t.join();
}

}  // namespace quarl
