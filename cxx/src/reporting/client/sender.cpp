#include "reporting/client/sender.h"

#include <cstdio>

#include "reporting/client/envelope.h"
#include "reporting/client/transport.h"

namespace tarnlow {

event_sender::event_sender(parsed_dsn dsn, std::shared_ptr<event_spool> spool, bool debug)
    : dsn_(std::move(dsn)), spool_(std::move(spool)), debug_(debug) {
    worker_ = std::thread([this] { run(); });
}

void event_sender::enqueue(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_ || halted_ || queue_.size() >= kMaxQueued) return;
    queue_.push_back(std::move(path));
    wake_.notify_one();
}

void event_sender::close(std::chrono::milliseconds budget) {
    if (!worker_.joinable()) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        closing_ = true;
        wake_.notify_one();
        if (!idle_.wait_for(lock, budget, [this] { return done_; })) abort_ = true;
    }
    worker_.join();
}

void event_sender::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty() || abort_) break;
        const std::string path = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        send_one(path);
        lock.lock();
        if (halted_) queue_.clear();
    }
    done_ = true;
    idle_.notify_all();
}

void event_sender::send_one(const std::string& path) {
    std::string payload;
    if (!spool_->read(path, payload)) {
        spool_->remove(path);  // unreadable or not ours: it would never go
        return;
    }
    post_limits limits;
    limits.abort = &abort_;
    const post_result result =
        post_envelope(dsn_.envelope_url(), dsn_.auth_header(), build_envelope(dsn_, spooled_event_id(path), payload),
                      limits);
    const bool accepted = result.status >= 200 && result.status < 300;
    // Any other 4xx answer refuses this event for good; keeping it would
    // send it again at every start.
    const bool refused = result.status >= 400 && result.status < 500 && result.status != 408 && result.status != 429;
    if (accepted || refused) {
        spool_->remove(path);
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        halted_ = true;
    }
    if (debug_ && !accepted) {
        std::fprintf(stderr, "Crash report to %s not accepted: status %ld %s\n", dsn_.redacted().c_str(),
                     result.status, result.error.c_str());
    }
}

}  // namespace tarnlow
