// Feeds arbitrary peer bytes to every decoder of the client.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plctag/codec.h"

using namespace talvek::plctag::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EncapHeader h;
  if (decodeHeader(data, size, h)) {
    std::size_t body = size - kHeaderSize;
    (void)body;
  }
  Bytes cipBytes;
  // The input is taken as a body from its first byte, so the fuzzer need not build a valid header
  // first. What decodes goes on to the reply decoders, as in the client.
  if (decodeRRDataBody(data, size, cipBytes) == 0) {
    CipReply r;
    if (decodeCipReply(cipBytes.data(), cipBytes.size(), r) == 0) {
      ForwardOpenReply fo;
      decodeForwardOpenReply(r, fo);
      largeOpenUnsupported(r);
      connectionDead(r);
      Bytes type;
      std::size_t at = 0;
      // The value's start may equal the data size when the value is empty, but must not pass it;
      // callers index from there.
      if (splitReadData(r.data, type, at) == 0 && at > r.data.size()) __builtin_trap();
      std::uint32_t last = 0;
      std::size_t entries = 0;
      lastInstanceId(r.data.data(), r.data.size(), last, entries);
    }
  }
  std::uint32_t id = 0;
  std::uint16_t seq = 0;
  // The same raw bytes also go straight to the inner decoders, which reaches cases the framing
  // checks above would stop.
  decodeUnitDataBody(data, size, id, seq, cipBytes);
  CipReply r;
  decodeCipReply(data, size, r);
  std::uint32_t last = 0;
  std::size_t entries = 0;
  lastInstanceId(data, size, last, entries);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Bytes out;
  encodeTagName(text, out);
  encodeRoutePath(text, out);
  Attributes a;
  parseAttributes(text, a);
  return 0;
}
