/*
 * Builds the text that tells the assistant how the drives and controllers stand at the moment the
 * provider is called. Each drive and then each PLC writes its own section, while its recent fault
 * events go into one shared list. After both loops that list is sorted, cut to the newest entries
 * and printed last, so events of different devices read as one timeline.
 */
#include <algorithm>
#include <iostream>
#include <sstream>

#include "assistant/OllamaCommands.h"
#include "devices/FaultCondition.h"
#include "devices/PLC.h"
#include "devices/VFD.h"

namespace _OllamaCommands {

namespace {

// A value without a reading is left out, so the text never shows a number for it.
void valueLines(std::ostringstream& out, const std::vector<VFD::outGoing>& values) {
  for (const auto& v : values)
    if (v.value) out << "  " << v.name << " = " << static_cast<double>(*v.value) << "\n";
}

// Keeps the device address beside the event, since merging the events of several devices would
// otherwise lose their source.
struct Row {
  std::string ip;
  FaultEvent event;
};

}  // namespace

std::function<std::string()> deviceStateProvider(std::vector<VFD*>* drives, std::vector<PLC*>* controllers) {
  // The closure holds the two list pointers, not copies, so the lists must outlive it, and devices
  // added later show up in the next snapshot. A null list counts as empty.
  return [drives, controllers]() {
    std::ostringstream out;
    out << "Snapshot taken " << formatTimestampMs(Ollama::nowMs()) << ".\n";
    std::vector<Row> rows;
    for (VFD* d : drives ? *drives : std::vector<VFD*>{}) {
      // One drive that fails to answer must not take the prompt, or the process, with it.
      try {
        out << "\n### Drive \"" << d->showName() << "\" (" << d->name() << ", " << d->ipAddress() << ")\n";
        out << "motor profile: " << d->motor() << "\n";
        out << "link: " << (d->linkDown() ? "unreachable" : "online") << "\n";
        VFD::BufferLine general = d->peekBuffer("GENERAL");
        if (!general.values.empty()) {
          out << "GENERAL (live, " << formatTimestampMs(general.timestampMs) << "):\n";
          valueLines(out, general.values);
        }
        for (const char* group :
             {"NAMEPLATE", "CHARACTERISTIC", "CONFIG", "STARTSTOP", "TIMING", "TEMPERATURE", "CURRENT_MOTOR"}) {
          auto values = d->requestGroup(group);
          if (values.empty()) continue;
          out << group << ":\n";
          valueLines(out, values);
        }
        for (const auto& f : d->listFaults())
          out << "fault condition: " << f.name << " when " << f.parameter << " " << f.operand << " "
              << static_cast<double>(f.value) << "\n";
        for (auto& e : d->recentFaultEvents(20)) rows.push_back({d->ipAddress(), std::move(e)});
      } catch (const std::exception& e) {
        std::cerr << "[Ollama] device state of " << d->ipAddress() << ": " << e.what() << std::endl;
      }
    }
    for (PLC* c : controllers ? *controllers : std::vector<PLC*>{}) {
      try {
        out << "\n### PLC \"" << c->name() << "\" (" << c->ipAddress() << ")\n";
        out << "link: " << (c->linkDown() ? "unreachable" : "online") << "\n";
        for (const auto& s : c->latestTagValues())
          out << "  " << s.tag << " = " << s.value << " (" << s.typeName << ")\n";
        for (auto& e : c->recentFaultEvents(20)) rows.push_back({c->ipAddress(), std::move(e)});
      } catch (const std::exception& e) {
        std::cerr << "[Ollama] device state of " << c->ipAddress() << ": " << e.what() << std::endl;
      }
    }
    // Stable, so events with equal timestamps keep the order of collection, drives before PLCs.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.event.timestamp < b.event.timestamp; });
    // The oldest rows stand first, so the cut keeps the newest 30: of 45 rows the first 15 go.
    if (rows.size() > 30) rows.erase(rows.begin(), rows.end() - 30);
    if (!rows.empty()) {
      out << "\n### Recent fault events\n";
      for (const auto& r : rows)
        out << formatTimestampMs(r.event.timestamp) << " " << r.ip << " " << r.event.name
            << (r.event.ended ? " cleared" : " TRIPPED") << " (" << r.event.parameter << " " << r.event.operand << " "
            << static_cast<double>(r.event.threshold) << ", measured " << static_cast<double>(r.event.measured)
            << ")\n";
    }
    return out.str();
  };
}

}  // namespace _OllamaCommands
