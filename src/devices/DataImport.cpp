/*
 * Reads the payload line by line into one buffer of edits, with the constructor running the whole
 * parse. The first bad line sets the error text and ends the work, and ok() is simply the absence
 * of that text. Records read before the bad line stay in the buffer, so line() is to be used after
 * ok() has returned true.
 */
#include "devices/DataImport.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>

DataImport::DataImport(const std::string& text, Format format) { parse(text, format); }

std::string DataImport::trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool DataImport::readHeader(const std::string& line) {
    const auto c1 = line.find(',');
    // Without the test for a missing first comma, npos + 1 would wrap to 0 and the search would
    // start over.
    const auto c2 = c1 == std::string::npos ? std::string::npos : line.find(',', c1 + 1);
    if (c2 == std::string::npos || line.find(',', c2 + 1) != std::string::npos) {
        errorText = "header is not \"<ip>,<group>,<timestampMs>\": " + line;
        return false;
    }
    const std::string stamp = trim(line.substr(c2 + 1));
    // Digits alone pass, so a sign, a decimal point or trailing text is refused before strtoll
    // could accept part of it.
    if (stamp.empty() || stamp.find_first_not_of("0123456789") != std::string::npos) {
        errorText = "header timestamp is not a whole number: " + line;
        return false;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // condemn a good stamp.
    errno = 0;
    const long long ms = std::strtoll(stamp.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        errorText = "header timestamp is out of range: " + line;
        return false;
    }
    ipAddress = trim(line.substr(0, c1));
    group = trim(line.substr(c1 + 1, c2 - c1 - 1));
    parsed.timestampMs = ms;
    return true;
}

bool DataImport::parse(const std::string& text, Format format) {
    std::istringstream in(text);
    std::string raw;
    bool header = false, stamped = false, any = false;
    while (std::getline(in, raw)) {
        const std::string line = trim(raw);
        if (line.empty()) continue;
        if (format == WithHeader && !header) {
            if (!readHeader(line)) return false;
            header = stamped = true;
            continue;
        }
        const auto comma = line.find(',');
        if (comma == std::string::npos) {
            errorText = "record has no comma: " + line;
            return false;
        }
        const std::string id = trim(line.substr(0, comma));
        const std::string value = trim(line.substr(comma + 1));
        if (id.empty()) {
            errorText = "record has an empty parameter id: " + line;
            return false;
        }
        // Catches a decimal comma: "41,2,5" is refused, not read as 2.
        if (value.find(',') != std::string::npos) {
            errorText = "record has too many fields: " + line;
            return false;
        }
        // A record such as "41," is kept as an edit with no value and still counts as a record.
        VFD::outGoing edit{id, std::nullopt, false};
        if (!value.empty()) {
            // The end pointer must reach the end of the text, so "5Hz" fails; 1e39 fails through
            // ERANGE.
            errno = 0;
            char* end = nullptr;
            const float v = std::strtof(value.c_str(), &end);
            // NaN and infinities would reach the drive; neither is a setting. A negative value is checked
            // against its row's raw range like any other.
            if (end != value.c_str() + value.size() || errno == ERANGE || !std::isfinite(v)) {
                errorText = "value is not a number: " + line;
                return false;
            }
            edit.value = v;
        }
        parsed.values.push_back(std::move(edit));
        any = true;
    }
    if (format == WithHeader && !header) {
        errorText = "payload had no header line";
        return false;
    }
    if (!any) {
        errorText = "payload contained no parameter records";
        return false;
    }
    // A header's own time is kept; records without one are stamped with the current time.
    if (!stamped)
        parsed.timestampMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
    return true;
}
