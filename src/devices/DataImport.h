#pragma once
// Turns "<parameter id>,<value>" lines into a line of edits, or an error naming the first bad line.

#include <string>

#include "devices/VFD.h"

class DataImport {
public:
    enum Format { RecordsOnly = 0, WithHeader = 1 };

    DataImport(const std::string& text, Format format);

    bool ok() const { return errorText.empty(); }
    const VFD::BufferLine& line() const { return parsed; }
    const std::string& error() const { return errorText; }

    bool parse(const std::string& text, Format format);
    bool readHeader(const std::string& line);
    static std::string trim(const std::string& text);

private:
    std::string ipAddress;
    std::string group;
    std::string errorText;
    VFD::BufferLine parsed;
};
