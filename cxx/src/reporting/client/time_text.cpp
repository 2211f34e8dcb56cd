#include "reporting/client/time_text.h"

#include <ctime>

namespace tarnlow {
namespace {

void put_digits(char* out, int64_t value, int width) {
    for (int i = width - 1; i >= 0; i--) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

void format_rfc3339(int64_t seconds, char* out) {
    if (seconds < 0) seconds = 0;
    const int64_t days = seconds / 86400;
    const int64_t in_day = seconds % 86400;
    // Civil date of a day count (Howard Hinnant's days_from_civil, inverted).
    const int64_t z = days + 719468;
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    put_digits(out, year % 10000, 4);
    out[4] = '-';
    put_digits(out + 5, month, 2);
    out[7] = '-';
    put_digits(out + 8, day, 2);
    out[10] = 'T';
    put_digits(out + 11, in_day / 3600, 2);
    out[13] = ':';
    put_digits(out + 14, in_day / 60 % 60, 2);
    out[16] = ':';
    put_digits(out + 17, in_day % 60, 2);
    out[19] = 'Z';
    out[20] = '\0';
}

std::string rfc3339_now() {
    char buf[kRfc3339Bytes];
    format_rfc3339(static_cast<int64_t>(std::time(nullptr)), buf);
    return buf;
}

}  // namespace tarnlow
