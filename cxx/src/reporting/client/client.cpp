/*
 * Keeps one process-wide report client behind a mutex, and the sentry_ functions forward to it.
 * init builds a client_state through start(), which parses the DSN and opens the spool when events
 * are to be recorded. When a DSN, a spool and a ready transport are all present, start() also
 * creates a sender, queues the files already spooled and installs the crash handler. capture
 * builds the event JSON, appends the scope members, writes the result to the spool and queues it.
 * Changes to the user or a context, and each capture, hand the scope text to the crash handler.
 * close takes the state out under the lock and stops it outside the lock.
 */
#include "reporting/client/client.h"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <optional>

#include "reporting/client/crash_handler.h"
#include "reporting/client/dsn.h"
#include "reporting/client/sender.h"
#include "reporting/client/spool.h"
#include "reporting/client/time_text.h"
#include "reporting/client/transport.h"

namespace tarnlow {
namespace {

// One started client.
struct client_state {
    std::unique_ptr<sentry_options> options;
    std::optional<parsed_dsn> dsn;
    // When the spool is null, capture records nothing and returns "".
    std::shared_ptr<event_spool> spool;  // null: nothing is recorded
    std::unique_ptr<event_sender> sender;
    bool crash_handler = false;
    sentry_value user;
    sentry_value contexts = sentry_value_new_object();
    sentry_value tags = sentry_value_new_object();

    // "release":...,"user":...,"contexts":...,"tags":... (the members every
    // event gets from the client).
    std::string scope_members() const {
        // The release is always present; the user only once set; contexts and tags always, as
        // empty objects when nothing was set.
        std::string out = "\"release\":";
        append_json_string(out, options->release);
        if (!user.is_null()) {
            out += ",\"user\":";
            user.append_json(out);
        }
        out += ",\"contexts\":";
        contexts.append_json(out);
        out += ",\"tags\":";
        tags.append_json(out);
        return out;
    }
    // Scope text is handed over only while the crash handler is installed.
    void refresh_crash_scope() const {
        if (crash_handler) set_crash_scope(scope_members());
    }
};

void close_client_at_exit();

// Exit hooks run in reverse order of registration, and libcurl's TLS
// library registers its clean-up when libcurl is first initialised: a client
// still sending at exit must be closed before that clean-up runs, so its
// hook is registered after the initialisation.
bool prepare_sending() {
    if (!transport_ready()) return false;
    // A function-local static: atexit is attempted once, on the first call that finds the
    // transport ready, and every later call returns that outcome. If atexit failed, sending is
    // never started.
    static const bool hooked = std::atexit(close_client_at_exit) == 0;
    return hooked;
}

std::unique_ptr<client_state> start(std::unique_ptr<sentry_options> options) {
    auto state = std::make_unique<client_state>();
    // An empty DSN leaves dsn unset silently; an invalid one also leaves it unset, with a message
    // only in debug mode.
    if (!options->dsn.empty()) {
        state->dsn = parse_dsn(options->dsn);
        if (!state->dsn && options->debug) std::fprintf(stderr, "Crash reports: the DSN is not valid; not sending\n");
    }
    // Without a valid DSN, events are recorded only when spool_without_dsn asks for it.
    const bool record = state->dsn.has_value() || options->spool_without_dsn;
    if (record && !options->database_path.empty()) {
        auto spool = std::make_shared<event_spool>(options->database_path);
        // The spool is kept only when prepare() succeeds.
        if (spool->prepare()) state->spool = std::move(spool);
    }
    if (state->dsn && state->spool && prepare_sending()) {
        state->sender = std::make_unique<event_sender>(*state->dsn, state->spool, options->debug);
        // Files already in the spool, such as a crash event written by the handler, are queued
        // before any new capture.
        for (std::string& path : state->spool->list()) state->sender->enqueue(std::move(path));
        state->crash_handler = install_crash_handler(state->spool->folder());
    }
    // The options are moved in before the scope refresh, because scope_members reads
    // options->release.
    state->options = std::move(options);
    state->refresh_crash_scope();
    return state;
}

void stop(std::unique_ptr<client_state> state) {
    if (!state) return;
    // Uninstalling also frees the scope copies that the handler read.
    if (state->crash_handler) uninstall_crash_handler();
    if (state->sender) state->sender->close(std::chrono::milliseconds(kCloseBudgetMs));
}

class report_client {
public:
    report_client() = default;
    report_client(const report_client&) = delete;
    report_client& operator=(const report_client&) = delete;
    // A client left running when the process ends still flushes.
    ~report_client() { close(); }

    int init(std::unique_ptr<sentry_options> options) {
        // The running client is closed even when the new options are null, so a return of 1 leaves
        // nothing running.
        close();
        if (!options) return 1;
        // Starting runs outside the lock; the lock is held only to swap the state in.
        std::unique_ptr<client_state> state = start(std::move(options));
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = std::move(state);
        return 0;
    }

    void close() {
        std::unique_ptr<client_state> state;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state = std::move(state_);
        }
        stop(std::move(state));  // outside the lock: flushing takes a while
    }

    void set_user(sentry_value user) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!state_) return;
        state_->user = std::move(user);
        state_->refresh_crash_scope();
    }

    void set_context(const char* name, sentry_value context) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!state_ || name == nullptr) return;
        state_->contexts.set_by_key(name, std::move(context));
        state_->refresh_crash_scope();
    }

    void set_tag(const char* key, const char* value) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!state_ || key == nullptr) return;
        // A null value is stored as an empty string.
        state_->tags.set_by_key(key, sentry_value_new_string(value != nullptr ? value : ""));
    }

    std::string capture(const sentry_value& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        // With no state or no spool there is nowhere to record the event: "" is returned and
        // nothing is queued.
        if (!state_ || !state_->spool) return std::string();
        const std::string id = new_event_id();
        const std::string path = state_->spool->write(id, payload(*state_, id, event));
        // A failed spool write returns "" and queues nothing.
        if (path.empty()) return std::string();
        if (state_->sender) state_->sender->enqueue(path);
        state_->refresh_crash_scope();
        return id;
    }

private:
    // The head gets event_id, timestamp and platform, then the event's own members except release,
    // user, contexts and tags, which come only from the scope.
    static std::string payload(const client_state& state, const std::string& id, const sentry_value& event) {
        sentry_value head = sentry_value_new_object();
        head.set_by_key("event_id", sentry_value_new_string(id));
        head.set_by_key("timestamp", sentry_value_new_string(rfc3339_now()));
        head.set_by_key("platform", sentry_value_new_string("native"));
        for (const auto& member : event.members()) {
            if (member.first != "release" && member.first != "user" && member.first != "contexts" &&
                member.first != "tags") {
                head.set_by_key(member.first, member.second);
            }
        }
        std::string out = head.to_json();
        // head.to_json() ends with the object's closing brace; head always holds at least three
        // members, so a comma after it is valid.
        out.pop_back();  // the closing brace: the scope's members follow
        out += ',';
        out += state.scope_members();
        out += '}';
        return out;
    }

    std::mutex mutex_;
    std::unique_ptr<client_state> state_;  // null: not started
};

report_client& client() {
    // Constructed on first use; its destructor closes a client still running at exit.
    static report_client instance;
    return instance;
}

// The atexit hook registered by prepare_sending, so a running client is closed before libcurl's
// clean-up runs.
void close_client_at_exit() { client().close(); }

}  // namespace

int sentry_init(std::unique_ptr<sentry_options> options) { return client().init(std::move(options)); }

void sentry_close() { client().close(); }

void sentry_set_user(sentry_value user) { client().set_user(std::move(user)); }

void sentry_set_context(const char* name, sentry_value context) { client().set_context(name, std::move(context)); }

void sentry_set_tag(const char* key, const char* value) { client().set_tag(key, value); }

std::string sentry_capture_event(sentry_value event) { return client().capture(event); }

}  // namespace tarnlow
