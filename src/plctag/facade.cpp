// The libplctag-style tag table over our EtherNet/IP sessions.
#include <atomic>
#include <bit>
#include <cfloat>
#include <cctype>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "plctag/backend.h"
#include "plctag/codec.h"
#include "plctag/libplctag.h"
#include "plctag/session.h"

namespace talvek::plctag {

using codec::Bytes;

namespace {

// Used by deadlineFor when a read or write passes a timeout of 0 or less. plc_tag_create treats
// such a timeout differently: it does not connect at all.
constexpr int kDefaultTimeoutMs = 5000;
// Bounds what a peer can make us hold for one tag (paged listings, fragmented reads).
constexpr std::size_t kMaxTagBytes = 16u << 20;

// Chosen once in plc_tag_create from the name attribute. It decides which calls work: Raw can only
// be written, Listing can only be read, Logix can do both.
enum class Kind { Raw, Listing, Logix };

// State behind one handle. mu is held for the whole of a read or write, network time included, so
// calls on one tag run one after another. kind, ioi and elemCount are set before the tag enters
// the registry and do not change afterwards.
struct Tag {
  DeadlineMutex mu;
  Kind kind = Kind::Logix;
  // Encoded tag name. It stays empty for Raw and Listing, whose requests do not use it.
  Bytes ioi;
  std::uint16_t elemCount = 1;
  // Shared by tags with the same connection attributes. plc_tag_destroy resets it, so null means
  // the handle was destroyed while a caller still held the tag.
  std::shared_ptr<Session> session;
  // Holds the value bytes without the type field for Logix, the joined reply pages for Listing,
  // and the request and then its reply for Raw.
  Bytes buf;
  Bytes type;  // type field of the last read, reused by writes
  int status = PLCTAG_STATUS_OK;
};

std::mutex backendMu;
// Lets replaced() skip the mutex while no backend is set. It is written only under backendMu,
// together with the slot.
std::atomic<bool> haveBackend{false};
// Allocated once and never freed, so code running during static destruction can still reach it.
// tags() and sessions() are built the same way.
std::shared_ptr<Backend>& backendSlot() {
  static auto* b = new std::shared_ptr<Backend>();
  return *b;
}

// The replacement backend, if any; the common case costs one atomic load.
std::shared_ptr<Backend> replaced() {
  if (!haveBackend.load(std::memory_order_acquire)) return nullptr;
  // The slot is read under the lock, so a backend removed just after the flag check yields null
  // and the caller goes on to the built-in table. The returned copy keeps the backend alive for
  // the length of the call.
  std::lock_guard<std::mutex> lk(backendMu);
  return backendSlot();
}

// Guards tags(), sessions() and nextHandle. It is released before a tag mutex is taken or the
// network is used, so a slow device cannot hold up lookups of other handles.
std::mutex registryMu;
std::unordered_map<std::int32_t, std::shared_ptr<Tag>>& tags() {
  static auto* t = new std::unordered_map<std::int32_t, std::shared_ptr<Tag>>();
  return *t;
}
// Weak references: the table keeps no session open by itself. A session lives as long as some tag
// holds it.
std::map<std::string, std::weak_ptr<Session>>& sessions() {
  static auto* s = new std::map<std::string, std::weak_ptr<Session>>();
  return *s;
}
std::int32_t nextHandle = 1;

// Returns a shared copy, so the tag stays valid for the caller even if another thread destroys the
// handle right after the lookup.
std::shared_ptr<Tag> findTag(std::int32_t h) {
  std::lock_guard<std::mutex> lk(registryMu);
  auto it = tags().find(h);
  return it == tags().end() ? nullptr : it->second;
}

// Finds or creates the session for these attributes. Creating one does no network work, so holding
// registryMu here is brief. The mutex is not recursive: call this without holding it.
std::shared_ptr<Session> sessionFor(const codec::Attributes& a) {
  // Each attribute that must not be shared across sessions is part of the key. Host h, port 5000,
  // an empty route, not Micro800 and connected gives "h|5000||lc".
  std::string key = a.host + "|" + std::to_string(a.port) + "|" + std::string(a.route.begin(), a.route.end()) + "|" +
                    (a.plc == codec::Plc::Micro800 ? "m" : "l") + (a.connected ? "c" : "u");
  std::lock_guard<std::mutex> lk(registryMu);
  auto& map = sessions();
  // Sweep out sessions whose last tag is gone, so the table does not grow with each new host.
  // erase returns the next iterator, which keeps the loop valid.
  for (auto it = map.begin(); it != map.end();) it = it->second.expired() ? map.erase(it) : std::next(it);
  // For a new key, map[key] inserts an empty weak pointer, whose lock() gives null, and the code
  // falls through to create the session.
  if (auto s = map[key].lock()) return s;
  SessionConfig cfg;
  cfg.host = a.host;
  cfg.port = a.port;
  cfg.route = a.route;
  cfg.connected = a.connected;
  auto s = std::make_shared<Session>(cfg);
  map[key] = s;
  return s;
}

// Turns a relative timeout into one fixed point in time, so that waiting for locks and several
// network exchanges all draw on the same budget.
Clock::time_point deadlineFor(int timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs);
}

// Only a is lowered, so b must already be lower case. "@TAGS" matches "@tags", but nothing could
// match a b containing capitals.
bool equalsNoCase(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Reads the value in fragments until the controller reports status 0x00. Everything is gathered in
// locals and moved into the tag at the end, so a failed read leaves the old buffer and type in
// place. The caller holds tag.mu.
int readLogix(Tag& tag, Clock::time_point deadline) {
  Bytes value;
  Bytes type;
  // Counts value bytes received so far, without the type field. If the first reply brings 480
  // value bytes with status 0x06, the next request asks from offset 480; 20 more bytes with status
  // 0x00 end the read at 500.
  std::uint32_t offset = 0;
  while (true) {
    Bytes raw;
    int rc = tag.session->request(codec::readTagFragmented(tag.ioi, tag.elemCount, offset), raw, deadline);
    if (rc != PLCTAG_STATUS_OK) return rc;
    codec::CipReply reply;
    if (codec::decodeCipReply(raw.data(), raw.size(), reply) != PLCTAG_STATUS_OK || reply.service != 0xD2) {
      return PLCTAG_ERR_BAD_DATA;
    }
    if (reply.status != 0x00 && reply.status != 0x06) return codec::logixStatus(reply.status);
    std::size_t at = 0;
    // Each fragment carries its own type field. It is split off here so that only value bytes are
    // joined; the type of the last fragment is the one kept.
    if (codec::splitReadData(reply.data, type, at) != PLCTAG_STATUS_OK) return PLCTAG_ERR_BAD_DATA;
    std::size_t chunk = reply.data.size() - at;
    // Checked before the insert, so the buffer never grows past the limit of 16777216 bytes.
    if (value.size() + chunk > kMaxTagBytes) return PLCTAG_ERR_TOO_LARGE;
    value.insert(value.end(), reply.data.begin() + static_cast<std::ptrdiff_t>(at), reply.data.end());
    if (reply.status == 0x00) break;
    // "More data" with nothing in it would never end.
    if (chunk == 0) return PLCTAG_ERR_BAD_REPLY;
    offset += static_cast<std::uint32_t>(chunk);
  }
  tag.buf = std::move(value);
  tag.type = std::move(type);
  return PLCTAG_STATUS_OK;
}

// Collects the controller's tag listing page by page, starting at instance 0. As in readLogix, the
// tag's buffer is replaced only after the last page, so a failure keeps the previous listing. The
// entries stay in wire form for the caller to parse.
int readListing(Tag& tag, Clock::time_point deadline) {
  Bytes all;
  std::uint32_t instance = 0;
  while (true) {
    Bytes raw;
    int rc = tag.session->request(codec::listTags(instance), raw, deadline);
    if (rc != PLCTAG_STATUS_OK) return rc;
    codec::CipReply reply;
    if (codec::decodeCipReply(raw.data(), raw.size(), reply) != PLCTAG_STATUS_OK || reply.service != 0xD5) {
      return PLCTAG_ERR_BAD_DATA;
    }
    if (reply.status != 0x00 && reply.status != 0x06) return codec::logixStatus(reply.status);
    if (all.size() + reply.data.size() > kMaxTagBytes) return PLCTAG_ERR_TOO_LARGE;
    all.insert(all.end(), reply.data.begin(), reply.data.end());
    if (reply.status == 0x00) break;
    std::uint32_t last = 0;
    std::size_t entries = 0;
    if (codec::lastInstanceId(reply.data.data(), reply.data.size(), last, entries) != PLCTAG_STATUS_OK) {
      return PLCTAG_ERR_BAD_DATA;
    }
    // A page must move forward, or the listing would never end.
    if (entries == 0 || last < instance || last == 0xFFFFFFFFu) return PLCTAG_ERR_BAD_REPLY;
    // The next page starts just after the last entry seen: a page ending at instance 37 continues
    // from 38. 0xFFFFFFFF was refused above because adding 1 would wrap to 0 and start the listing
    // again.
    instance = last + 1;
  }
  tag.buf = std::move(all);
  return PLCTAG_STATUS_OK;
}

// Sends the whole buffer in one write request. There is no fragmentation here: a request too big
// for the session comes back from Session::request as PLCTAG_ERR_TOO_LARGE. The caller holds
// tag.mu.
int writeLogix(Tag& tag, Clock::time_point deadline) {
  if (tag.type.empty()) {
    // The type comes from the controller: learn it with a read, keeping the caller's data.
    Bytes data = tag.buf;
    // readLogix overwrites tag.buf on success, hence the copy taken above. On failure it leaves
    // the buffer alone, so the early return loses nothing. The learned type stays in the tag, and
    // later writes skip this read.
    int rc = readLogix(tag, deadline);
    if (rc != PLCTAG_STATUS_OK) return rc;
    tag.buf = std::move(data);
  }
  Bytes raw;
  int rc = tag.session->request(codec::writeTag(tag.ioi, tag.type, tag.elemCount, tag.buf), raw, deadline);
  if (rc != PLCTAG_STATUS_OK) return rc;
  codec::CipReply reply;
  if (codec::decodeCipReply(raw.data(), raw.size(), reply) != PLCTAG_STATUS_OK || reply.service != 0xCD) {
    return PLCTAG_ERR_BAD_DATA;
  }
  if (reply.status == 0x06) return PLCTAG_ERR_PARTIAL;
  return codec::logixStatus(reply.status);
}

// Little-endian access to the tag buffer, whatever the host order.
template <typename U>
U loadLE(const std::uint8_t* p) {
  // Byte i lands at bit 8*i, so the bytes 34 12 (hex) load as 0x1234 on any host.
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v | (static_cast<U>(p[i]) << (8 * i)));
  return v;
}
template <typename U>
void storeLE(std::uint8_t* p, U v) {
  // The reverse of loadLE: 0x1234 is stored as 34 12 (hex).
  for (std::size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The unsigned integer with the width of T, so that floats and signed values can pass through
// loadLE and storeLE by bit_cast. A T of any other width falls to uint64_t and then fails to
// compile in bit_cast, which needs equal sizes.
template <typename T>
using UnsignedOf =
    std::conditional_t<sizeof(T) == 1, std::uint8_t,
                       std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                          std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

// The offset is compared with the size first, so the subtraction cannot wrap below zero. With 10
// bytes in the buffer, a 4-byte value fits at offset 6 (4 left) but not at offset 8 (2 left).
bool inBounds(const Tag& tag, int offset, std::size_t size) {
  return offset >= 0 && static_cast<std::size_t>(offset) <= tag.buf.size() &&
         tag.buf.size() - static_cast<std::size_t>(offset) >= size;
}

// Common body of the typed getters. It reads only the local buffer, never the controller. A
// sentinel can also be a real value, such as 65535 for uint16, so for a known handle the recorded
// status tells the two apart. With a backend installed, its own error code is dropped in favour of
// the sentinel.
template <typename T>
T getValue(std::int32_t h, int offset, T sentinel) {
  if (auto b = replaced()) {
    std::uint8_t raw[sizeof(T)];
    if (b->getBytes(h, offset, raw, sizeof(T)) != PLCTAG_STATUS_OK) return sentinel;
    return std::bit_cast<T>(loadLE<UnsignedOf<T>>(raw));
  }
  auto tag = findTag(h);
  if (!tag) return sentinel;
  std::lock_guard<DeadlineMutex> lk(tag->mu);
  if (!inBounds(*tag, offset, sizeof(T))) {
    tag->status = PLCTAG_ERR_OUT_OF_BOUNDS;
    return sentinel;
  }
  // Success is recorded too, so a getter replaces whatever status an earlier read or write left.
  tag->status = PLCTAG_STATUS_OK;
  return std::bit_cast<T>(loadLE<UnsignedOf<T>>(tag->buf.data() + offset));
}

// Common body of the typed setters. It changes only the local buffer; nothing reaches the
// controller until plc_tag_write. It never grows the buffer, so a read or plc_tag_set_size must
// have made room first.
template <typename T>
int setValue(std::int32_t h, int offset, T value) {
  if (auto b = replaced()) {
    std::uint8_t raw[sizeof(T)];
    storeLE(raw, std::bit_cast<UnsignedOf<T>>(value));
    return b->setBytes(h, offset, raw, sizeof(T));
  }
  auto tag = findTag(h);
  if (!tag) return PLCTAG_ERR_NOT_FOUND;
  std::lock_guard<DeadlineMutex> lk(tag->mu);
  if (!inBounds(*tag, offset, sizeof(T))) return tag->status = PLCTAG_ERR_OUT_OF_BOUNDS;
  storeLE(tag->buf.data() + offset, std::bit_cast<UnsignedOf<T>>(value));
  return tag->status = PLCTAG_STATUS_OK;
}

}  // namespace

// Routes the plc_tag calls to the given backend; null brings back the built-in table. Handles do
// not carry over: one created before the switch belongs to the table or backend that issued it.
void setBackend(std::shared_ptr<Backend> backend) {
  std::lock_guard<std::mutex> lk(backendMu);
  // Must come before the move below, after which backend would compare as null.
  haveBackend.store(backend != nullptr, std::memory_order_release);
  backendSlot() = std::move(backend);
}

// Builds the tag completely before registering it, so a failure at any step returns a negative
// code and leaves no handle behind. The null check comes before the backend call, so a backend is
// never given a null string from here.
std::int32_t plc_tag_create(const char* attrib_str, int timeout) {
  if (attrib_str == nullptr) return PLCTAG_ERR_NULL_PTR;
  if (auto b = replaced()) return b->create(attrib_str, timeout);
  codec::Attributes attrs;
  int rc = codec::parseAttributes(attrib_str, attrs);
  if (rc != PLCTAG_STATUS_OK) return rc;
  auto tag = std::make_shared<Tag>();
  if (equalsNoCase(attrs.name, "@raw")) {
    tag->kind = Kind::Raw;
  } else if (equalsNoCase(attrs.name, "@tags")) {
    tag->kind = Kind::Listing;
  } else {
    tag->kind = Kind::Logix;
    tag->elemCount = static_cast<std::uint16_t>(attrs.elemCount);
    rc = codec::encodeTagName(attrs.name, tag->ioi);
    if (rc != PLCTAG_STATUS_OK) return rc;
  }
  tag->session = sessionFor(attrs);
  // With a positive timeout, connection errors show up here. Otherwise nothing is opened yet, and
  // the first read or write connects through Session::request.
  if (timeout > 0) {
    rc = tag->session->open(deadlineFor(timeout));
    if (rc != PLCTAG_STATUS_OK) return rc;
  }
  // Taken only now because sessionFor locks the same mutex and opening the session may take the
  // full timeout.
  std::lock_guard<std::mutex> lk(registryMu);
  auto& map = tags();
  while (map.count(nextHandle) != 0 || nextHandle <= 0) nextHandle = nextHandle == INT32_MAX ? 1 : nextHandle + 1;
  // The loop above has skipped handles still in use, so a wrapped counter cannot replace a live
  // tag. Handles stay positive because negative results are error codes; after INT32_MAX the count
  // goes back to 1.
  std::int32_t h = nextHandle;
  nextHandle = nextHandle == INT32_MAX ? 1 : nextHandle + 1;
  map.emplace(h, std::move(tag));
  return h;
}

// Removes the handle first, so new calls get PLCTAG_ERR_NOT_FOUND, and then waits for the tag's
// mutex without a deadline.
int plc_tag_destroy(std::int32_t h) {
  if (auto b = replaced()) return b->destroy(h);
  std::shared_ptr<Tag> tag;
  {
    std::lock_guard<std::mutex> lk(registryMu);
    auto it = tags().find(h);
    if (it == tags().end()) return PLCTAG_ERR_NOT_FOUND;
    // Takes over the reference before the erase, so the tag and its mutex outlive the map entry.
    tag = std::move(it->second);
    tags().erase(it);
  }
  // Let a call in progress on this handle finish first; the last holder closes the session.
  std::lock_guard<DeadlineMutex> lk(tag->mu);
  // If this was the last reference, the session's destructor runs here and says goodbye to the
  // device. registryMu is already released, so other handles are not held up.
  tag->session.reset();
  return PLCTAG_STATUS_OK;
}

// Refreshes the local buffer from the controller. One deadline covers both the wait for the tag's
// mutex and the exchange.
int plc_tag_read(std::int32_t h, int timeout) {
  if (auto b = replaced()) return b->read(h, timeout);
  auto tag = findTag(h);
  if (!tag) return PLCTAG_ERR_NOT_FOUND;
  auto deadline = deadlineFor(timeout);
  std::unique_lock<DeadlineMutex> lk(tag->mu, std::defer_lock);
  // The status is not recorded here, since the tag is not locked and belongs to the call still
  // running.
  if (!lk.try_lock_until(deadline)) return PLCTAG_ERR_TIMEOUT;
  // The handle was destroyed between findTag and the lock.
  if (!tag->session) return tag->status = PLCTAG_ERR_NOT_FOUND;
  switch (tag->kind) {
    case Kind::Raw: return tag->status = PLCTAG_ERR_UNSUPPORTED;
    case Kind::Listing: return tag->status = readListing(*tag, deadline);
    case Kind::Logix: return tag->status = readLogix(*tag, deadline);
  }
  return PLCTAG_ERR_UNSUPPORTED;
}

// Sends the local buffer. For Logix the buffer still holds the value afterwards; for Raw a
// successful exchange replaces the request with the reply, so the buffer must be filled again
// before the next write.
int plc_tag_write(std::int32_t h, int timeout) {
  if (auto b = replaced()) return b->write(h, timeout);
  auto tag = findTag(h);
  if (!tag) return PLCTAG_ERR_NOT_FOUND;
  auto deadline = deadlineFor(timeout);
  std::unique_lock<DeadlineMutex> lk(tag->mu, std::defer_lock);
  if (!lk.try_lock_until(deadline)) return PLCTAG_ERR_TIMEOUT;
  if (!tag->session) return tag->status = PLCTAG_ERR_NOT_FOUND;
  switch (tag->kind) {
    case Kind::Raw: {
      Bytes reply;
      // The reply goes to a separate variable, so a failed exchange leaves the request in the
      // buffer and the call can be repeated.
      int rc = tag->session->request(tag->buf, reply, deadline);
      // The CIP status inside the reply is the caller's to judge.
      if (rc == PLCTAG_STATUS_OK) tag->buf = std::move(reply);
      return tag->status = rc;
    }
    case Kind::Listing: return tag->status = PLCTAG_ERR_UNSUPPORTED;
    case Kind::Logix: return tag->status = writeLogix(*tag, deadline);
  }
  return PLCTAG_ERR_UNSUPPORTED;
}

// Returns the last recorded result without contacting the controller. It waits while a read or
// write on the same tag is running.
int plc_tag_status(std::int32_t h) {
  if (auto b = replaced()) return b->status(h);
  auto tag = findTag(h);
  if (!tag) return PLCTAG_ERR_NOT_FOUND;
  std::lock_guard<DeadlineMutex> lk(tag->mu);
  return tag->status;
}

int plc_tag_get_size(std::int32_t h) {
  if (auto b = replaced()) return b->getSize(h);
  auto tag = findTag(h);
  if (!tag) return PLCTAG_ERR_NOT_FOUND;
  std::lock_guard<DeadlineMutex> lk(tag->mu);
  return static_cast<int>(tag->buf.size());
}

// On success returns the previous size, not a status: growing from 4 to 10 bytes returns 4 and
// leaves bytes 4 to 9 zero. Shrinking cuts the tail off. Errors are returned but not recorded in
// the tag's status.
int plc_tag_set_size(std::int32_t h, int new_size) {
  if (auto b = replaced()) return b->setSize(h, new_size);
  auto tag = findTag(h);
  if (!tag) return PLCTAG_ERR_NOT_FOUND;
  if (new_size < 0) return PLCTAG_ERR_BAD_PARAM;
  if (static_cast<std::size_t>(new_size) > kMaxTagBytes) return PLCTAG_ERR_TOO_LARGE;
  std::lock_guard<DeadlineMutex> lk(tag->mu);
  int old = static_cast<int>(tag->buf.size());
  tag->buf.resize(static_cast<std::size_t>(new_size), 0);
  return old;
}

// Bits count from the lowest bit of byte 0: bit 19 is byte 2, bit 3. The result is 0 or 1, or a
// negative error code.
int plc_tag_get_bit(std::int32_t h, int offset_bit) {
  if (auto b = replaced()) {
    std::uint8_t byte = 0;
    // Must be tested before dividing: -3 / 8 is 0 in C++, which would pass as a valid byte.
    if (offset_bit < 0) return PLCTAG_ERR_OUT_OF_BOUNDS;
    int rc = b->getBytes(h, offset_bit / 8, &byte, 1);
    return rc != PLCTAG_STATUS_OK ? rc : (byte >> (offset_bit % 8)) & 1;
  }
  auto tag = findTag(h);
  if (!tag) return PLCTAG_ERR_NOT_FOUND;
  std::lock_guard<DeadlineMutex> lk(tag->mu);
  // The sign test comes first, so the cast to an unsigned size only sees non-negative values.
  if (offset_bit < 0 || static_cast<std::size_t>(offset_bit / 8) >= tag->buf.size()) {
    return tag->status = PLCTAG_ERR_OUT_OF_BOUNDS;
  }
  tag->status = PLCTAG_STATUS_OK;
  return (tag->buf[static_cast<std::size_t>(offset_bit / 8)] >> (offset_bit % 8)) & 1;
}

// Changes one bit and keeps the other seven. A backend offers only byte access, so the byte is
// fetched, changed and stored back; the built-in table edits its buffer in place. Any non-zero val
// sets the bit.
int plc_tag_set_bit(std::int32_t h, int offset_bit, int val) {
  if (auto b = replaced()) {
    std::uint8_t byte = 0;
    if (offset_bit < 0) return PLCTAG_ERR_OUT_OF_BOUNDS;
    int rc = b->getBytes(h, offset_bit / 8, &byte, 1);
    if (rc != PLCTAG_STATUS_OK) return rc;
    std::uint8_t mask = static_cast<std::uint8_t>(1u << (offset_bit % 8));
    byte = static_cast<std::uint8_t>(val ? (byte | mask) : (byte & ~mask));
    return b->setBytes(h, offset_bit / 8, &byte, 1);
  }
  auto tag = findTag(h);
  if (!tag) return PLCTAG_ERR_NOT_FOUND;
  std::lock_guard<DeadlineMutex> lk(tag->mu);
  if (offset_bit < 0 || static_cast<std::size_t>(offset_bit / 8) >= tag->buf.size()) {
    return tag->status = PLCTAG_ERR_OUT_OF_BOUNDS;
  }
  std::uint8_t& byte = tag->buf[static_cast<std::size_t>(offset_bit / 8)];
  // For bit 19 the mask is 1 << 3, or 0x08, applied to byte 2.
  std::uint8_t mask = static_cast<std::uint8_t>(1u << (offset_bit % 8));
  byte = static_cast<std::uint8_t>(val ? (byte | mask) : (byte & ~mask));
  return tag->status = PLCTAG_STATUS_OK;
}

// Failed getters return libplctag's sentinels.
std::uint64_t plc_tag_get_uint64(std::int32_t h, int o) { return getValue<std::uint64_t>(h, o, UINT64_MAX); }
int plc_tag_set_uint64(std::int32_t h, int o, std::uint64_t v) { return setValue(h, o, v); }
std::int64_t plc_tag_get_int64(std::int32_t h, int o) { return getValue<std::int64_t>(h, o, INT64_MIN); }
int plc_tag_set_int64(std::int32_t h, int o, std::int64_t v) { return setValue(h, o, v); }
std::uint32_t plc_tag_get_uint32(std::int32_t h, int o) { return getValue<std::uint32_t>(h, o, UINT32_MAX); }
int plc_tag_set_uint32(std::int32_t h, int o, std::uint32_t v) { return setValue(h, o, v); }
std::int32_t plc_tag_get_int32(std::int32_t h, int o) { return getValue<std::int32_t>(h, o, INT32_MIN); }
int plc_tag_set_int32(std::int32_t h, int o, std::int32_t v) { return setValue(h, o, v); }
std::uint16_t plc_tag_get_uint16(std::int32_t h, int o) { return getValue<std::uint16_t>(h, o, UINT16_MAX); }
int plc_tag_set_uint16(std::int32_t h, int o, std::uint16_t v) { return setValue(h, o, v); }
std::int16_t plc_tag_get_int16(std::int32_t h, int o) { return getValue<std::int16_t>(h, o, INT16_MIN); }
int plc_tag_set_int16(std::int32_t h, int o, std::int16_t v) { return setValue(h, o, v); }
std::uint8_t plc_tag_get_uint8(std::int32_t h, int o) { return getValue<std::uint8_t>(h, o, UINT8_MAX); }
int plc_tag_set_uint8(std::int32_t h, int o, std::uint8_t v) { return setValue(h, o, v); }
std::int8_t plc_tag_get_int8(std::int32_t h, int o) { return getValue<std::int8_t>(h, o, INT8_MIN); }
int plc_tag_set_int8(std::int32_t h, int o, std::int8_t v) { return setValue(h, o, v); }
// DBL_MIN is the smallest positive normal double, not the most negative one, so test for it by
// equality and not with a "less than" check. The float getter does the same with FLT_MIN.
double plc_tag_get_float64(std::int32_t h, int o) { return getValue<double>(h, o, DBL_MIN); }
int plc_tag_set_float64(std::int32_t h, int o, double v) { return setValue(h, o, v); }
float plc_tag_get_float32(std::int32_t h, int o) { return getValue<float>(h, o, FLT_MIN); }
int plc_tag_set_float32(std::int32_t h, int o, float v) { return setValue(h, o, v); }

// Returns string literals, valid for the life of the program and not to be freed. A new status
// code needs a case here, or it reads as unknown.
const char* plc_tag_decode_error(int err) {
  switch (err) {
    case PLCTAG_STATUS_PENDING: return "PLCTAG_STATUS_PENDING";
    case PLCTAG_STATUS_OK: return "PLCTAG_STATUS_OK";
    case PLCTAG_ERR_ABORT: return "PLCTAG_ERR_ABORT";
    case PLCTAG_ERR_BAD_CONFIG: return "PLCTAG_ERR_BAD_CONFIG";
    case PLCTAG_ERR_BAD_CONNECTION: return "PLCTAG_ERR_BAD_CONNECTION";
    case PLCTAG_ERR_BAD_DATA: return "PLCTAG_ERR_BAD_DATA";
    case PLCTAG_ERR_BAD_DEVICE: return "PLCTAG_ERR_BAD_DEVICE";
    case PLCTAG_ERR_BAD_GATEWAY: return "PLCTAG_ERR_BAD_GATEWAY";
    case PLCTAG_ERR_BAD_PARAM: return "PLCTAG_ERR_BAD_PARAM";
    case PLCTAG_ERR_BAD_REPLY: return "PLCTAG_ERR_BAD_REPLY";
    case PLCTAG_ERR_BAD_STATUS: return "PLCTAG_ERR_BAD_STATUS";
    case PLCTAG_ERR_CLOSE: return "PLCTAG_ERR_CLOSE";
    case PLCTAG_ERR_CREATE: return "PLCTAG_ERR_CREATE";
    case PLCTAG_ERR_DUPLICATE: return "PLCTAG_ERR_DUPLICATE";
    case PLCTAG_ERR_ENCODE: return "PLCTAG_ERR_ENCODE";
    case PLCTAG_ERR_MUTEX_DESTROY: return "PLCTAG_ERR_MUTEX_DESTROY";
    case PLCTAG_ERR_MUTEX_INIT: return "PLCTAG_ERR_MUTEX_INIT";
    case PLCTAG_ERR_MUTEX_LOCK: return "PLCTAG_ERR_MUTEX_LOCK";
    case PLCTAG_ERR_MUTEX_UNLOCK: return "PLCTAG_ERR_MUTEX_UNLOCK";
    case PLCTAG_ERR_NOT_ALLOWED: return "PLCTAG_ERR_NOT_ALLOWED";
    case PLCTAG_ERR_NOT_FOUND: return "PLCTAG_ERR_NOT_FOUND";
    case PLCTAG_ERR_NOT_IMPLEMENTED: return "PLCTAG_ERR_NOT_IMPLEMENTED";
    case PLCTAG_ERR_NO_DATA: return "PLCTAG_ERR_NO_DATA";
    case PLCTAG_ERR_NO_MATCH: return "PLCTAG_ERR_NO_MATCH";
    case PLCTAG_ERR_NO_MEM: return "PLCTAG_ERR_NO_MEM";
    case PLCTAG_ERR_NO_RESOURCES: return "PLCTAG_ERR_NO_RESOURCES";
    case PLCTAG_ERR_NULL_PTR: return "PLCTAG_ERR_NULL_PTR";
    case PLCTAG_ERR_OPEN: return "PLCTAG_ERR_OPEN";
    case PLCTAG_ERR_OUT_OF_BOUNDS: return "PLCTAG_ERR_OUT_OF_BOUNDS";
    case PLCTAG_ERR_READ: return "PLCTAG_ERR_READ";
    case PLCTAG_ERR_REMOTE_ERR: return "PLCTAG_ERR_REMOTE_ERR";
    case PLCTAG_ERR_THREAD_CREATE: return "PLCTAG_ERR_THREAD_CREATE";
    case PLCTAG_ERR_THREAD_JOIN: return "PLCTAG_ERR_THREAD_JOIN";
    case PLCTAG_ERR_TIMEOUT: return "PLCTAG_ERR_TIMEOUT";
    case PLCTAG_ERR_TOO_LARGE: return "PLCTAG_ERR_TOO_LARGE";
    case PLCTAG_ERR_TOO_SMALL: return "PLCTAG_ERR_TOO_SMALL";
    case PLCTAG_ERR_UNSUPPORTED: return "PLCTAG_ERR_UNSUPPORTED";
    case PLCTAG_ERR_WINSOCK: return "PLCTAG_ERR_WINSOCK";
    case PLCTAG_ERR_WRITE: return "PLCTAG_ERR_WRITE";
    case PLCTAG_ERR_PARTIAL: return "PLCTAG_ERR_PARTIAL";
    case PLCTAG_ERR_BUSY: return "PLCTAG_ERR_BUSY";
    default: return "Unknown error.";
  }
}

}  // namespace talvek::plctag
