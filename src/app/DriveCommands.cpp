/*
 * Answers the text commands that list, read and control the drives and, in part, the controllers.
 * A handler takes fields from the payload by position, finds devices by address in the shared
 * lists, calls their methods and sends a reply that starts with the command's own prefix. Commands
 * that change something call denyIfUnauthed before they read the payload's fields. The binding
 * function at the end registers the commands that may have to wait for a device, each with a
 * function that names the device's line and one that gives the busy answer.
 */
#include "app/DriveCommands.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>

#include "app/DeviceCommands.h"
#include "devices/DataImport.h"
#include "server/Server.h"
#include "server/WebserverBinds.h"

namespace {

// Field `index` of a comma-separated payload; empty when missing.
std::string fieldAt(const std::string& payload, std::size_t index) {
    // Skips `index` commas, then reads up to the next one: for "a,b,c" and index 1, start becomes
    // 2 and the result is "b". Index 3 runs out of commas and gives an empty text, so callers
    // can't tell a missing field from an empty one.
    std::string::size_type start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        auto comma = payload.find(',', start);
        if (comma == std::string::npos) return "";
        start = comma + 1;
    }
    auto comma = payload.find(',', start);
    return payload.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
}

// A missing field counts as yes, so a change that names no scope covers all of them, and each must
// be switched off explicitly, for example with "0".
bool scopeFlag(const std::string& f) { return f.empty() || f == "1" || f == "true"; }

// The type is tested by prefix, so extra text after the type name does no harm. Integers are
// printed through long long, which holds values up to about 9.22e18; a cast beyond that would be
// undefined. Larger values, infinities and NaN therefore take the last branch, which prints
// without decimals.
std::string tagValueText(double value, const std::string& type) {
    std::ostringstream s;
    if (type.rfind("LREAL", 0) == 0)
        s << std::setprecision(15) << value;
    else if (type.rfind("REAL", 0) == 0)
        s << std::setprecision(7) << value;
    else if (std::isfinite(value) && std::fabs(value) < 9.2e18)
        s << static_cast<long long>(value);
    else
        s << std::setprecision(0) << std::fixed << std::trunc(value);
    return s.str();
}

}  // namespace

// An empty text passes because the source is optional. Otherwise there must be exactly four
// dot-separated parts, each of one to three digits and at most 255. As only digits and dots get
// through, the result can't contain a path separator or climb to a parent directory.
bool isSourceAddress(const std::string& text) {
    if (text.empty()) return true;
    int parts = 0;
    std::string::size_type start = 0;
    while (true) {
        auto dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The length and digit tests come before stoi, which would throw on an empty, non-numeric
        // or very long part.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
            return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

CommandHandler initHandler(Server& server, const std::vector<VFD*>& drives, const std::vector<PLC*>& plcs) {
    return [&server, &drives, &plcs](const Caller&, const std::string& payload) {
        server.consoleOut() << "init requested: " << payload << '\n';
        // The first row follows the prefix on the same line, without a newline between them.
        std::string reply = "initAck:";
        for (VFD* d : drives)
            reply += "vfd," + d->ipAddress() + "," + d->name() + "," + d->motor() + "," + d->showName() + "\n";
        // The motor column stays empty for a controller, which keeps the five columns of both row
        // kinds aligned.
        for (PLC* p : plcs) reply += "plc," + p->ipAddress() + "," + p->name() + ",," + p->showName() + "\n";
        server.send(reply);
    };
}

CommandHandler listMotorsHandler(Server& server, const std::vector<VFD*>& drives) {
    return [&server, &drives](const Caller& caller, const std::string& payload) {
        const std::string ip = fieldAt(payload, 0);
        for (VFD* d : drives)
            if (d->ipAddress() == ip) {
                std::string reply = "motorsList:" + ip + "\n";
                // A drive without motors still gets the heading line, which tells it apart from an
                // unknown drive.
                for (const auto& m : d->listMotors()) reply += m + "\n";
                server.sendTo(caller.client, reply);
                return;
            }
        server.sendTo(caller.client, "motorsListError:unknown drive " + ip);
    };
}

CommandHandler listAllMotorsHandler(Server& server, const std::vector<VFD*>& drives) {
    return [&server, &drives](const Caller& caller, const std::string&) {
        std::string reply = "allMotorsList:\n";
        // Each row carries the drive's address, since one list holds the motors of several drives.
        for (VFD* d : drives)
            for (const auto& m : d->listMotors()) reply += d->ipAddress() + "," + m + "\n";
        server.sendTo(caller.client, reply);
    };
}

CommandHandler requestInfoHandler(Server& server, const std::vector<VFD*>& drives, const std::vector<PLC*>& plcs) {
    return [&server, &drives, &plcs](const Caller&, const std::string& payload) {
        const std::string ip = fieldAt(payload, 0), group = fieldAt(payload, 1);
        if (ip.empty()) {
            server.consoleErr() << "Malformed requestInfo payload: " << payload << '\n';
            return;
        }
        for (PLC* p : plcs)
            if (p->ipAddress() == ip) {
                // For a controller, a group other than TAGS sends no data: the search ends here
                // and the request goes on to the closing infoAck, unless a drive shares the
                // address.
                if (group != "TAGS") break;
                const auto samples = p->currentTagValues();
                // With no samples the newest time stays 0, and the block is sent with its heading
                // alone.
                long long newest = 0;
                for (const auto& s : samples) newest = std::max(newest, s.timestamp);
                std::string block = "info:" + ip + ",TAGS," + std::to_string(newest) + "\n";
                // A tag without a value yet keeps its row with an empty value field. The third
                // column is a fixed 0, in the place where a drive's row has its read-only flag.
                for (const auto& s : samples)
                    block +=
                        s.tag + "," + (s.value ? tagValueText(*s.value, s.typeName) : "") + ",0," + s.typeName + "\n";
                server.send(block);
                server.send("infoAck:" + payload);
                return;
            }
        for (VFD* d : drives) {
            if (d->ipAddress() != ip) continue;
            const VFD::BufferLine line = d->peekBuffer(group);
            // An empty buffer is reported as an error, but the loop goes on and the request still
            // ends with infoAck.
            if (line.values.empty()) {
                server.send("infoError:" + payload);
                continue;
            }
            std::ostringstream s;
            s << "info:" << ip << ',' << group << ',' << line.timestampMs << '\n';
            for (const auto& v : line.values) {
                s << v.name << ',';
                // The stream's default of six significant digits applies, so 1234.567 is sent as
                // 1234.57. A missing value leaves the field empty.
                if (v.value) s << *v.value;
                s << ',' << (v.readOnlyNow ? '1' : '0') << '\n';
            }
            server.send(s.str());
            server.send("infoType:" + group);
        }
        // Closes each request that names an address, with or without data, so a client can treat
        // it as the end of the answer.
        server.send("infoAck:" + payload);
    };
}

CommandHandler getPingHandler(Server& server, const std::vector<VFD*>& drives) {
    return [&server, &drives](const Caller&, const std::string& payload) {
        const std::string ip = fieldAt(payload, 0);
        std::ostringstream s;
        bool any = false;
        for (VFD* d : drives)
            if (ip.empty() || d->ipAddress() == ip) {
                s << "ping:" << d->ipAddress() << ',' << d->pollIntervalMs() << ',' << d->pollRateHz() << ','
                  << d->lastPollMs() << '\n';
                any = true;
            }
        server.send(any ? s.str() : "pingError:unknown drive " + ip);
    };
}

CommandHandler changeInitHandler(Server& server, const std::vector<VFD*>& drives, const std::vector<PLC*>& plcs) {
    return [&server, &drives, &plcs](const Caller& caller, const std::string& payload) {
        server.consoleOut() << "changeInit requested: " << payload << '\n';
        if (server.denyIfUnauthed(caller, "changeInit")) return;
        const std::string ip = fieldAt(payload, 0), type = fieldAt(payload, 1), value = fieldAt(payload, 2);
        if (ip.empty() || type.empty() || value.empty()) {
            server.consoleErr() << "Malformed changeInit payload: " << payload << '\n';
            server.send("changeInitError:malformed payload");
            return;
        }
        // Three scope flags follow the value. They matter for a motor change alone, and a payload
        // of three fields leaves all of them on.
        const bool other = scopeFlag(fieldAt(payload, 3)), timing = scopeFlag(fieldAt(payload, 4)),
                   temperature = scopeFlag(fieldAt(payload, 5));
        const std::string source = fieldAt(payload, 6);
        // The source address names a log directory of another drive.
        if (!isSourceAddress(source)) {
            server.send("changeInitError:invalid source address " + source);
            return;
        }
        // `found` and `reason` together choose the reply: an error if no device has the address,
        // an error if a reason was noted, an acknowledgement otherwise. A reason stays set even if
        // a later device with the same address succeeds.
        bool found = false;
        std::string reason;
        for (VFD* d : drives) {
            if (d->ipAddress() != ip) continue;
            found = true;
            if (type == "motor") {
                if (const ChangeResult changed = d->changeMotor(value, other, timing, temperature, source); !changed)
                    reason = changed.reason;
            } else if (type == "name")
                d->changeName(value);
            else if (type == "showName") {
                if (!d->changeShowName(value)) reason = "show name could not be saved";
            } else if (type == "saveMotorAs") {
                if (const ChangeResult saved = d->saveMotorAs(value); !saved) reason = saved.reason;
            } else
                reason = "unknown changeInit type " + type;
        }
        for (PLC* p : plcs) {
            if (p->ipAddress() != ip) continue;
            found = true;
            // A controller supports the show name and nothing else here; other types only set a
            // reason.
            if (type == "showName") {
                if (!p->changeShowName(value)) reason = "show name could not be saved";
            } else
                reason = "changeInit type " + type + " is not supported for a PLC";
        }
        if (!found)
            server.send("changeInitError:unknown drive " + ip);
        else if (!reason.empty())
            server.send("changeInitError:" + reason);
        else
            server.send("changeInitAck:" + ip + "," + type);
    };
}

CommandHandler changeInfoHandler(Server& server, const std::vector<VFD*>& drives) {
    return [&server, &drives](const Caller& caller, const std::string& payload) {
        server.consoleOut() << "changeInfo requested: " << payload << '\n';
        if (server.denyIfUnauthed(caller, "changeInfo")) return;
        // Only the first two commas are cut, and the rest goes to the import whole, because
        // records may contain commas: "A,B,x,y" gives address "A", group "B" and records "x,y".
        const auto c1 = payload.find(',');
        const auto c2 = c1 == std::string::npos ? std::string::npos : payload.find(',', c1 + 1);
        if (c2 == std::string::npos) {
            server.consoleErr() << "Malformed changeInfo payload: " << payload << '\n';
            server.send("changeError:malformed payload");
            return;
        }
        const std::string ip = payload.substr(0, c1), group = payload.substr(c1 + 1, c2 - c1 - 1);
        const DataImport import(payload.substr(c2 + 1), DataImport::RecordsOnly);
        // The records are parsed and checked before any drive is looked up, so a malformed change
        // reaches none.
        if (ip.empty() || group.empty() || !import.ok()) {
            server.consoleErr() << "Malformed changeInfo payload: " << import.error() << '\n';
            server.send("changeError:" + import.error());
            return;
        }
        std::string reason;
        for (VFD* d : drives)
            if (d->ipAddress() == ip)
                if (const ChangeResult changed = d->changeInfo(group, import.line()); !changed) reason = changed.reason;
        if (!reason.empty()) {
            server.consoleErr() << "changeInfo refused: " << reason << '\n';
            server.send("changeError:" + reason);
            return;
        }
        server.send("changeAck:" + ip + "," + group);
    };
}

CommandHandler controlBarHandler(Server& server, const std::vector<VFD*>& drives) {
    return [&server, &drives](const Caller& caller, const std::string& payload) {
        if (server.denyIfUnauthed(caller, "controlBar")) return;
        const std::string ip = fieldAt(payload, 0), action = fieldAt(payload, 1), value = fieldAt(payload, 2);
        // Starting, stopping and resetting need no value; the other actions are refused as
        // malformed without one.
        const bool valueless = action == "startDrive" || action == "stopDrive" || action == "resetDrive";
        if (ip.empty() || action.empty() || (value.empty() && !valueless)) {
            server.consoleErr() << "Malformed controlBar payload: " << payload << '\n';
            server.send("controlBarError:malformed payload");
            return;
        }
        // Any text other than "1" or "true" means off for enabling control, and false for the
        // direction.
        const bool flag = value == "1" || value == "true";
        float hertz = 0;
        // The speed is parsed before the drives are searched, so a bad value stops the command
        // before any drive is touched. "60" and "0" pass; "60Hz" fails on the unread letters and
        // "-5" on the sign test.
        if (action == "setSpeed") {
            errno = 0;
            char* end = nullptr;
            hertz = std::strtof(value.c_str(), &end);
            // NaN, infinities and negative speeds never reach a drive.
            if (end != value.c_str() + value.size() || errno == ERANGE || !std::isfinite(hertz) || hertz < 0) {
                server.consoleErr() << "Malformed controlBar speed value: " << value << '\n';
                server.send("controlBarError:invalid speed value");
                return;
            }
        }
        bool found = false;
        for (VFD* d : drives) {
            if (d->ipAddress() != ip) continue;
            found = true;
            if (action == "enableControl")
                d->toggleControlBar(flag);
            else if (action == "startDrive")
                d->startDrive();
            else if (action == "stopDrive")
                d->stopDrive(false);
            else if (action == "resetDrive")
                d->resetDrive();
            else if (action == "setDirection")
                d->setDirection(flag);
            else if (action == "setSpeed")
                d->setSpeed(hertz);
        }
        server.send(found ? "controlBarAck:" + ip + "," + action : "controlBarError:unknown drive " + ip);
    };
}

// Each command gets its handler and a lane. The line is the device's address, so different
// commands for one device name the same line. The lanes keep references to the two lists, which
// must outlive the server's use of them.
void bindDeviceCommands(Server& server, const std::vector<VFD*>& drives, const std::vector<PLC*>& plcs) {
    // The line of the device named by field `index`; none for an address no device has, whose command
    // answers at once.
    auto lineOf = [&drives, &plcs](std::size_t index) {
        // `index` is copied, as it is a parameter that is gone once the outer call returns.
        return [&drives, &plcs, index](const std::string& payload) {
            const std::string ip = fieldAt(payload, index);
            for (const VFD* d : drives)
                if (d->ipAddress() == ip) return ip;
            for (const PLC* p : plcs)
                if (p->ipAddress() == ip) return ip;
            return std::string();
        };
    };
    // Makes a busy answer that ignores the payload; the text is moved into the returned function,
    // which owns it.
    auto answer = [](std::string text) { return [text = std::move(text)](const std::string&) { return text; }; };
    using WebserverBinds::Lane;
    // GENERAL and a controller's TAGS are served from memory: they never wait for a device, nor are busy.
    auto infoLine = [&drives](const std::string& payload) {
        const std::string ip = fieldAt(payload, 0);
        // The line is left empty for memory-only requests. Controllers are not searched at all, so
        // their requests end with an empty line too.
        if (fieldAt(payload, 1) == "GENERAL") return std::string();
        for (const VFD* d : drives)
            if (d->ipAddress() == ip) return ip;
        return std::string();
    };
    // Busy is answered with two replies, the error and then infoAck, so the client sees the same
    // closing message as after a normal run.
    WebserverBinds::bindCommand(
        server, "requestInfo", requestInfoHandler(server, drives, plcs),
        Lane{infoLine, [](const std::string& payload) {
                 return WebserverBinds::Replies{"infoError:" + payload + "\nbusy", "infoAck:" + payload};
             }});
    WebserverBinds::bindCommand(server, "changeInit", changeInitHandler(server, drives, plcs),
                                Lane{lineOf(0), answer("changeInitError:busy")});
    WebserverBinds::bindCommand(server, "changeInfo", changeInfoHandler(server, drives),
                                Lane{lineOf(0), answer("changeError:busy")});
    WebserverBinds::bindCommand(server, "controlBar", controlBarHandler(server, drives),
                                Lane{lineOf(0), answer("controlBarError:busy")});
    // The payload starts with the action, so the address is field 1 here, not field 0 as in the
    // commands above.
    WebserverBinds::bindCommand(
        server, "PLCTag", plcTagHandler(server, plcs),
        Lane{lineOf(1), [](const std::string& payload) { return "PLCTagError:" + fieldAt(payload, 1) + ",busy"; }});
}
