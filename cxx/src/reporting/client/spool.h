// The database folder of the report client: one "<event id>.json" file per
// event that is still to be sent (or, without a DSN, kept on request), and
// the crash event a fatal signal left there. Files are private to the user
// (0600, folder 0700) and appear whole (written aside, then renamed).
//
// The folder is used only when it is a real folder (not a link) owned by
// this user and closed to others; it is then held open, and every file is
// named relative to it, so that a link put in its place later changes
// nothing. Only regular files of this user are read, sent and deleted.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace tarnlow {

class event_spool {
public:
    // Holds at most this many events; later ones are dropped, so a service
    // that stays away cannot fill the disk.
    static constexpr int kMaxEvents = 200;
    // A spooled event larger than this is not an event of ours.
    static constexpr long kMaxEventBytes = 1L << 20;

    explicit event_spool(std::string folder) : folder_(std::move(folder)) {}
    event_spool(const event_spool&) = delete;
    event_spool& operator=(const event_spool&) = delete;
    ~event_spool();

    // Creates the folder when missing, checks it as above and removes
    // half-written files. False when the folder cannot be used.
    bool prepare();
    const std::string& folder() const { return folder_; }

    // The new file's path; "" when it could not be written or the spool is full.
    std::string write(const std::string& event_id, const std::string& payload);
    // Spooled event files, oldest first.
    std::vector<std::string> list() const;
    // False (and `payload` empty) when the file is missing, not a regular
    // file of this user, or too large.
    bool read(const std::string& path, std::string& payload) const;
    void remove(const std::string& path);

private:
    std::string folder_;
    int folder_fd_ = -1;  // the checked folder, held open
    std::atomic<int> count_{0};
};

// "<folder>/<id>.json" -> "<id>".
std::string spooled_event_id(const std::string& path);

}  // namespace tarnlow
