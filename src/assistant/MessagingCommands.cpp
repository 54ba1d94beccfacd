/*
 * Builds the command handlers for the webhook settings, the recipient list and sending, and
 * overlays the file's settings on the environment's at start-up. A changed setting travels from
 * the client's JSON through a copy of the Teams configuration into the file, and only then into
 * the live Teams object, so a failed write changes nothing in force. Handlers answer the calling
 * client by its number, with messageError in front of a refusal. A send is handed to the server as
 * a job, so its acknowledgement arrives after the handler has returned.
 */
#include "assistant/MessagingCommands.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "pq/AtomicFile.h"
#include "server/Server.h"
#include "server/WebserverBinds.h"

using nlohmann::json;

namespace MessagingCommands {
namespace {

// Sends share the sender and its lock, so they run one at a time on the server's one webhook line; a webhook
// that never answers then holds one thread and the line's few waiting sends, however many clients ask.
const char* kSendLine = "webhook";

// Like readCloudConfig; `damaged` tells a file that exists but cannot be used from a missing one.
json readCloudConfigChecked(const std::string& path, bool& damaged) {
  damaged = false;
  struct stat st {};
  // Any stat failure counts as a missing file and stays silent. Damage is reported only for a path
  // that exists but cannot be opened, parsed or used as an object.
  if (::stat(path.c_str(), &st) != 0) return json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    damaged = true;
    return json::object();
  }
  try {
    json doc;
    in >> doc;  // the first value only; whatever follows it is not read
    // A valid value that is no object, such as [1], falls through to the damaged result, as does
    // an empty file, on which the parse throws.
    if (doc.is_object()) return doc;
  } catch (const std::exception&) {}
  damaged = true;
  return json::object();
}

// The settings may hold text from the environment that is not UTF-8; it is shown with
// replacement characters rather than refused.
std::string dumpCompact(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

// Keeps the text up to the first slash, question mark or hash after the scheme and puts a slash
// and an ellipsis in place of the rest, because the path or query of a webhook URL can carry its
// secret. Text without a scheme becomes the bare word.
std::string snapshotMask(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "webhook";
  return url.substr(0, url.find_first_of("/?#", scheme + 3)) + "/\xE2\x80\xA6";
}

// Pieces between separators, untrimmed; an empty text is one empty piece.
std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    // The last piece runs to the end, so "a,,b" gives a, an empty piece and b. The result holds at
    // least one piece, which lets callers read element 0 unchecked.
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return pieces;
}

// One line per user follows the header: the address, a comma, then 1 or 0 for allowEmail. Without
// users the header stands alone.
std::string recipientList(Teams& teams) {
  std::string out = "messageRecipients:";
  for (const auto& u : teams.listUsers()) out += "\n" + u.email + "," + (u.allowEmail ? "1" : "0");
  return out;
}

const char* kRecipientsNotSaved = "messageError:recipients could not be saved";

const char* kDamagedLine = "[Messaging] cloud_config.json is damaged or unreadable";

}  // namespace

// Drops the damage flag, so a caller cannot tell a missing file from an unusable one.
json readCloudConfig(const std::string& path) {
  bool damaged = false;
  return readCloudConfigChecked(path, damaged);
}

std::string messagingSnapshot(const Teams& teams) {
  // One copy serves all fields, so the count, the list and the ready flag agree even when another
  // thread changes the configuration meanwhile.
  const Teams::Config cfg = teams.config();
  json webhooks = json::array();
  for (const auto& url : cfg.webhookUrls) webhooks.push_back(snapshotMask(url));
  json doc = json::object();
  doc["mentionRecipients"] = cfg.mentionRecipients;
  doc["teamsReady"] = cfg.ready();
  doc["title"] = cfg.title;
  doc["webhookCount"] = cfg.webhookUrls.size();
  doc["webhooks"] = std::move(webhooks);
  return dumpCompact(doc);
}

void applyStartupConfig(Teams& teams, std::ostream& out, const std::string& path) {
  Teams::Config cfg = Teams::Config::fromEnv();
  bool damaged = false;
  const json doc = readCloudConfigChecked(path, damaged);
  if (damaged) out << kDamagedLine << "; keeping the settings from the environment" << std::endl;
  const auto it = doc.find("messaging");
  if (it != doc.end() && it->is_object()) {
    const json& m = *it;
    if (const auto urls = m.find("webhookUrls"); urls != m.end() && urls->is_array()) {
      // An array in the file replaces the environment's URLs as a whole, so an empty array leaves
      // no webhook. A missing or wrongly typed field keeps the environment's value.
      cfg.webhookUrls.clear();
      for (const auto& u : *urls)
        if (u.is_string() && !u.get_ref<const std::string&>().empty()) cfg.webhookUrls.push_back(u);
    }
    if (const auto t = m.find("title"); t != m.end() && t->is_string()) cfg.title = *t;
    if (const auto f = m.find("mentionRecipients"); f != m.end() && f->is_boolean()) cfg.mentionRecipients = *f;
  }
  teams.setConfig(cfg);
  out << "[Messaging] Teams " << (cfg.ready() ? "ready" : "not configured") << " (" << cfg.webhookUrls.size()
      << " webhook(s))" << std::endl;
}

// The returned handler holds references to the server and to teams, which must outlive it; the
// path is copied.
CommandHandler messageConfigHandler(Server& server, Teams& teams, const std::string& path) {
  return [&server, &teams, path](const Caller& caller, const std::string& payload) {
    const unsigned long client = caller.client;
    auto reply = [&](const std::string& text) { server.sendTo(client, text); };
    const auto nl = payload.find('\n');
    // Without a newline the whole payload is the action, so a bare "get" works; "set" needs the
    // newline and is refused further down.
    const std::string action = payload.substr(0, nl);
    if (action == "get") {
      reply("messageConfig:" + messagingSnapshot(teams));
      return;
    }
    if (action != "set") {
      reply("messageError:unknown action " + action);
      return;
    }
    // Only "set" passes this check. "get" has been answered by now, so whatever the snapshot
    // contains reaches clients that are not authenticated.
    if (server.denyIfUnauthed(caller, "messageConfig")) return;
    if (nl == std::string::npos) {
      reply("messageError:malformed payload");
      return;
    }
    json doc;
    try {
      doc = json::parse(payload.substr(nl + 1));
    } catch (const json::exception& e) {
      reply(std::string("messageError:bad json ") + e.what());
      return;
    }

    // Starts from the settings in force, so a field that is absent or of another type keeps its
    // present value.
    Teams::Config cfg = teams.config();
    if (doc.is_object()) {
      if (const auto t = doc.find("title"); t != doc.end() && t->is_string()) cfg.title = *t;
      if (const auto f = doc.find("mentionRecipients"); f != doc.end() && f->is_boolean()) cfg.mentionRecipients = *f;
      const auto clear = doc.find("clearWebhooks");
      // Clearing needs its own flag because an empty webhookUrls list means no change; the flag
      // wins when both are sent.
      if (clear != doc.end() && clear->is_boolean() && clear->get<bool>()) {
        cfg.webhookUrls.clear();
      } else if (const auto urls = doc.find("webhookUrls"); urls != doc.end() && urls->is_array()) {
        std::vector<std::string> list;
        for (const auto& u : *urls) {
          if (!u.is_string()) continue;
          const auto& s = u.get_ref<const std::string&>();
          if (s.empty()) continue;
          if (s.rfind("https://", 0) != 0) {
            // One URL with another scheme refuses the whole command; only the local copy has been
            // touched so far.
            reply("messageError:webhook URL must start with https://");
            return;
          }
          list.push_back(s);
        }
        if (!list.empty()) cfg.webhookUrls = std::move(list);
      }
    }

    bool damaged = false;
    // The file is read again so that its other top-level members survive; only "messaging" is
    // replaced.
    json file = readCloudConfigChecked(path, damaged);
    if (damaged) server.consoleOut() << kDamagedLine << "; writing it anew" << std::endl;
    file["messaging"] =
        json{{"webhookUrls", cfg.webhookUrls}, {"title", cfg.title}, {"mentionRecipients", cfg.mentionRecipients}};
    const std::string text = file.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (!atomicfile::replaceFileAtomically(path, text)) {
      reply("messageError:cannot write cloud_config.json");
      return;
    }
    teams.setConfig(cfg);
    reply("messageConfig:" + messagingSnapshot(teams));
  };
}

CommandHandler messageRecipientsHandler(Server& server, Teams& teams) {
  return [&server, &teams](const Caller& caller, const std::string& payload) {
    const unsigned long client = caller.client;
    auto reply = [&](const std::string& text) { server.sendTo(client, text); };
    // The lines are the action, the address and, for "add", an optional flag for allowEmail.
    const std::vector<std::string> lines = splitAt(payload, '\n');
    const std::string& action = lines[0];
    if (action == "list") {
      reply(recipientList(teams));
      return;
    }
    if (action != "add" && action != "remove") {
      reply("messageError:unknown action " + action);
      return;
    }
    if (server.denyIfUnauthed(caller, "messageRecipients")) return;
    const std::string address = lines.size() > 1 ? lines[1] : "";
    if (address.empty()) {
      reply("messageError:recipient email is required");
      return;
    }
    if (action == "remove") {
      if (!teams.removeUser(address)) return reply(kRecipientsNotSaved);
      reply(recipientList(teams));
      reply("messageRecipientAck:remove," + address);
      return;
    }
    // Only an exact "0" on the third line turns mail off; a missing line or other text leaves it
    // on.
    const bool allowEmail = !(lines.size() > 2 && lines[2] == "0");
    if (!teams.replaceUser(User{false, allowEmail, address, ""})) return reply(kRecipientsNotSaved);
    reply(recipientList(teams));
    reply("messageRecipientAck:add," + address);
  };
}

CommandHandler sendMessageHandler(Server& server, Teams& teams, std::mutex& teamsMutex) {
  return [&server, &teams, &teamsMutex](const Caller& caller, const std::string& payload) {
    if (server.denyIfUnauthed(caller, "sendMessage")) return;
    const unsigned long client = caller.client;
    auto reply = [&](const std::string& text) { server.sendTo(client, text); };
    // The first line selects recipients by comma-separated address and everything after it is the
    // body, which may itself hold newlines.
    const auto nl = payload.find('\n');
    if (nl == std::string::npos) {
      reply("messageError:malformed payload");
      return;
    }
    const std::string body = payload.substr(nl + 1);
    if (body.empty()) {
      reply("messageError:message body is empty");
      return;
    }
    if (!teams.config().ready()) {
      reply("messageError:no Teams webhook configured");
      return;
    }
    std::vector<User> candidates;
    for (auto& u : teams.listUsers())
      if (u.allowEmail) candidates.push_back(std::move(u));
    const std::string selection = payload.substr(0, nl);
    // An empty selection means every user with allowEmail. A selection can only narrow that list:
    // it matches addresses exactly and untrimmed, and ignores unknown ones without an error.
    if (!selection.empty()) {
      std::vector<User> chosen;
      for (const auto& piece : splitAt(selection, ',')) {
        for (const auto& c : candidates) {
          if (c.email == piece) {
            chosen.push_back(c);
            break;
          }
        }
      }
      candidates = std::move(chosen);
    }
    Message message;
    message.body = body;
    message.assignRecipients(candidates);
    // The job may run after this handler has returned, so it copies the message and the client
    // number and does not use reply, which refers to a local.
    const bool queued =
        server.runFor(Server::Work::message, kSendLine, client, [&server, &teams, &teamsMutex, message, client] {
          // Held until the result has been read, since the success flag and the summary describe
          // the latest send and another one could replace them.
          std::lock_guard<std::mutex> lock(teamsMutex);
          try {
            teams.sendMessage(message);
            server.sendTo(client, std::string("sendMessageAck:") + (teams.lastSendSucceeded() ? "ok" : "fail") + "\n" +
                                      teams.lastResultsSummary());
          } catch (const std::exception& e) {
            // The exception text goes to the console only; the client gets a fixed reply.
            server.consoleErr() << "[Messaging] send failed: " << e.what() << std::endl;
            server.sendTo(client, "sendMessageAck:fail\nsend failed");
          }
        });
    if (!queued) reply("sendMessageAck:fail\nbusy");
  };
}

void bindMessagingCommands(Server& server, Teams& teams, std::mutex& teamsMutex, const std::string& path) {
  WebserverBinds::bindCommand(server, "messageConfig", messageConfigHandler(server, teams, path));
  WebserverBinds::bindCommand(server, "messageRecipients", messageRecipientsHandler(server, teams));
  WebserverBinds::bindCommand(server, "sendMessage", sendMessageHandler(server, teams, teamsMutex));
}

}  // namespace MessagingCommands
