/*
 * The text handling of camera time synchronisation: choosing the next update interval
 * from a getparam answer, escaping query values, and finding the time of the camera's
 * last NTP synchronisation in its log.
 */
#pragma once

#include <string>
#include <string_view>

namespace tickwell {

// A local date and time; fields the log reader does not reach keep their values.
struct LogTime {
    int iYear = 0;
    int iMonth = 0;
    int iDay = 0;
    int iHour = 0;
    int iMinute = 0;
    int iSecond = 0;
};

extern const char kMarkerColon[];    // "Sync with NTP server: "
extern const char kMarkerBracket[];  // "Sync with NTP server <"

// The interval to send: "86400" when the camera's answer holds "='3600'", else "3600",
// so the value always changes and the camera applies the new settings.
const char* chooseUpdateInterval(std::string_view answer);

// Percent-escapes everything but unreserved characters, so a value can never add or
// change a query parameter.
std::string escapeQueryValue(std::string_view value);

// The marker the log uses: the colon form if it occurs anywhere, else the bracket form.
const char* chooseMarker(std::string_view log);

// Reads the time after the last marker into `time`: from the second character after
// the marker, digits gather into a number and any other character stores it (0 when no
// digit came) into the next of year, month, day, hour, minute, second. Stops after six
// numbers or at the end of the text (a number still gathering there is not stored).
// Returns false when the log holds no marker.
bool readLogTime(std::string_view log, LogTime& time);

// True when `log` is later than `start`, comparing the whole date and time.
bool isLater(const LogTime& log, const LogTime& start);

}  // namespace tickwell
