/*
 * Text handling of camera time synchronisation (see camera_log.h).
 */
#include "camera_log.h"

#include <tuple>

namespace tickwell {

const char kMarkerColon[] = "Sync with NTP server: ";
const char kMarkerBracket[] = "Sync with NTP server <";

const char* chooseUpdateInterval(std::string_view answer) {
    // Any answer without "='3600'", an empty one included, gets "3600"; an answer holding it gets
    // "86400".
    return answer.find("='3600'") != std::string_view::npos ? "86400" : "3600";
}

std::string escapeQueryValue(std::string_view value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first, so a space (0x20) becomes "%20".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

const char* chooseMarker(std::string_view log) {
    // When neither marker occurs, the bracket form comes back and the caller's search then finds
    // nothing.
    return log.find(kMarkerColon) != std::string_view::npos ? kMarkerColon : kMarkerBracket;
}

bool readLogTime(std::string_view log, LogTime& time) {
    std::string_view marker = chooseMarker(log);
    // rfind makes the entry nearest the end of the log count.
    std::size_t at = log.rfind(marker);
    if (at == std::string_view::npos) return false;
    std::string_view text = log.substr(at + marker.size());
    if (!text.empty()) text.remove_prefix(1);  // the character after the marker ('[')
    int* fields[] = {&time.iYear, &time.iMonth, &time.iDay, &time.iHour, &time.iMinute,
                     &time.iSecond};
    std::size_t stored = 0;
    int number = 0;
    for (char c : text) {
        if (stored == 6) break;
        if (c >= '0' && c <= '9') {
            // Saturate instead of overflowing on an absurd run of digits.
            number = number > 99999999 ? 999999999 : number * 10 + (c - '0');
        } else {
            *fields[stored++] = number;
            number = 0;
        }
    }
    return true;
}

bool isLater(const LogTime& log, const LogTime& start) {
    // std::tie compares field by field, year first, so a later year decides even when the smaller
    // fields are lower.
    return std::tie(log.iYear, log.iMonth, log.iDay, log.iHour, log.iMinute, log.iSecond) >
           std::tie(start.iYear, start.iMonth, start.iDay, start.iHour, start.iMinute,
                    start.iSecond);
}

}  // namespace tickwell
