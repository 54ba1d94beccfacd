#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// The one-shot modes of the program; each returns the process exit code (0, 1 or 2).

// Provisioning: the administrator account in auth.json and chosen saved settings.
int runProvision(const std::vector<std::string>& args);

// Writes (exportMode) or reads a configuration bundle; args are those after the mode option.
int runBundle(bool exportMode, const std::vector<std::string>& args);

// The usage text of provisioning.
void printProvisionUsage(std::ostream& out);

// An option name ("--..."), as opposed to a value.
inline bool startsWithTwoHyphens(const std::string& s) { return s.size() >= 2 && s[0] == '-' && s[1] == '-'; }

// A whole decimal int: leading white space and a sign allowed, the whole text consumed.
bool parseWholeNumber(const std::string& text, int& value);

// "1", "true", "yes", "on" or "0", "false", "no", "off", case as written.
bool parseBoolean(const std::string& text, bool& value);
