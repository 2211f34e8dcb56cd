// The report client's value objects: null, object, string, int32, double,
// bool. Values are plain copies (no sharing); an object keeps its keys in
// the order they were first set, and setting a key again replaces its value
// in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnlow {

class sentry_value {
public:
    enum class kind { null, object, string, int32, real, boolean };

    sentry_value() = default;  // null

    bool is_null() const { return kind_ == kind::null; }

    // Object only; a no-op on any other kind.
    void set_by_key(std::string_view key, sentry_value value);
    // Null when this is not an object or has no such key.
    const sentry_value* get_by_key(std::string_view key) const;
    const std::vector<std::pair<std::string, sentry_value>>& members() const { return members_; }

    int32_t as_int32() const { return integer_; }

    // Compact JSON (UTF-8; a byte that is not valid UTF-8 becomes U+FFFD,
    // a non-finite double becomes null).
    void append_json(std::string& out) const;
    std::string to_json() const;

    friend sentry_value sentry_value_new_object();
    friend sentry_value sentry_value_new_string(std::string_view text);
    friend sentry_value sentry_value_new_int32(int32_t value);
    friend sentry_value sentry_value_new_double(double value);
    friend sentry_value sentry_value_new_bool(bool value);

private:
    kind kind_ = kind::null;
    std::string text_;
    int32_t integer_ = 0;
    double real_ = 0.0;
    std::vector<std::pair<std::string, sentry_value>> members_;
};

sentry_value sentry_value_new_object();
sentry_value sentry_value_new_string(std::string_view text);
sentry_value sentry_value_new_int32(int32_t value);
sentry_value sentry_value_new_double(double value);
sentry_value sentry_value_new_bool(bool value);
void sentry_value_set_by_key(sentry_value& object, std::string_view key, sentry_value value);

// Appends `text` as a quoted JSON string (see append_json).
void append_json_string(std::string& out, std::string_view text);

}  // namespace tarnlow
