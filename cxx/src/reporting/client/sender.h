// The report client's background sender: posts spooled events to the
// service one by one and deletes each one the service took. After a failed
// send (no answer, a server error, or "too many requests") it stops trying
// for the rest of the client's life and leaves the files for the next
// start. The run is never held up for more than close()'s budget.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "reporting/client/dsn.h"
#include "reporting/client/spool.h"

namespace tarnlow {

class event_sender {
public:
    // At most this many events wait in memory; the rest stay spooled.
    static constexpr size_t kMaxQueued = 256;

    event_sender(parsed_dsn dsn, std::shared_ptr<event_spool> spool, bool debug);
    event_sender(const event_sender&) = delete;
    event_sender& operator=(const event_sender&) = delete;
    ~event_sender() { close(std::chrono::milliseconds(0)); }

    // Queues a spooled event file for sending.
    void enqueue(std::string path);
    // Sends what is queued for at most `budget`, then ends the thread (an
    // unfinished transfer is cut off); what is left stays spooled.
    void close(std::chrono::milliseconds budget);

private:
    void run();
    void send_one(const std::string& path);

    parsed_dsn dsn_;
    std::shared_ptr<event_spool> spool_;
    bool debug_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    bool closing_ = false;
    bool done_ = false;
    bool halted_ = false;  // the service failed once: nothing more is tried
    std::atomic<bool> abort_{false};
    std::thread worker_;
};

}  // namespace tarnlow
