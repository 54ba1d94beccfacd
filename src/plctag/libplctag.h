// EtherNet/IP tag access with libplctag's names, status values and error texts.
// Built with TALVEK_SYSTEM_PLCTAG this header forwards to an installed libplctag instead.
#pragma once

#if defined(TALVEK_SYSTEM_PLCTAG)
#include <libplctag.h>
#else

#include <cstdint>

// The only positive status. Success is 0 and errors are negative, so calls that return a handle, a
// size or a bit can report failure in the same int: test for a result below 0.
#define PLCTAG_STATUS_PENDING (1)
#define PLCTAG_STATUS_OK (0)
#define PLCTAG_ERR_ABORT (-1)
#define PLCTAG_ERR_BAD_CONFIG (-2)
#define PLCTAG_ERR_BAD_CONNECTION (-3)
#define PLCTAG_ERR_BAD_DATA (-4)
#define PLCTAG_ERR_BAD_DEVICE (-5)
#define PLCTAG_ERR_BAD_GATEWAY (-6)
#define PLCTAG_ERR_BAD_PARAM (-7)
#define PLCTAG_ERR_BAD_REPLY (-8)
#define PLCTAG_ERR_BAD_STATUS (-9)
#define PLCTAG_ERR_CLOSE (-10)
#define PLCTAG_ERR_CREATE (-11)
#define PLCTAG_ERR_DUPLICATE (-12)
#define PLCTAG_ERR_ENCODE (-13)
#define PLCTAG_ERR_MUTEX_DESTROY (-14)
#define PLCTAG_ERR_MUTEX_INIT (-15)
#define PLCTAG_ERR_MUTEX_LOCK (-16)
#define PLCTAG_ERR_MUTEX_UNLOCK (-17)
#define PLCTAG_ERR_NOT_ALLOWED (-18)
// Returned for an unknown handle, and by a read or write that finds its tag destroyed by the time
// it gets the lock.
#define PLCTAG_ERR_NOT_FOUND (-19)
#define PLCTAG_ERR_NOT_IMPLEMENTED (-20)
#define PLCTAG_ERR_NO_DATA (-21)
#define PLCTAG_ERR_NO_MATCH (-22)
#define PLCTAG_ERR_NO_MEM (-23)
#define PLCTAG_ERR_NO_RESOURCES (-24)
#define PLCTAG_ERR_NULL_PTR (-25)
#define PLCTAG_ERR_OPEN (-26)
#define PLCTAG_ERR_OUT_OF_BOUNDS (-27)
#define PLCTAG_ERR_READ (-28)
#define PLCTAG_ERR_REMOTE_ERR (-29)
#define PLCTAG_ERR_THREAD_CREATE (-30)
#define PLCTAG_ERR_THREAD_JOIN (-31)
// Covers waiting for another call on the same tag or session as well as waiting for the device.
#define PLCTAG_ERR_TIMEOUT (-32)
// The data passes the 16777216-byte limit for one tag, or a request does not fit the session's
// message size.
#define PLCTAG_ERR_TOO_LARGE (-33)
#define PLCTAG_ERR_TOO_SMALL (-34)
// The tag's kind has no such operation: reading "@raw" or writing "@tags".
#define PLCTAG_ERR_UNSUPPORTED (-35)
#define PLCTAG_ERR_WINSOCK (-36)
#define PLCTAG_ERR_WRITE (-37)
// The controller answered a tag write with status 0x06.
#define PLCTAG_ERR_PARTIAL (-38)
#define PLCTAG_ERR_BUSY (-39)

// Our own C++ symbols, so that they can never clash with a real libplctag linked elsewhere.
namespace talvek::plctag {

// Every call is synchronous: a timeout of 0 or less uses a default of 5000 ms, and no call returns PENDING or BUSY.
std::int32_t plc_tag_create(const char* attrib_str, int timeout);
// Waits for a call in progress on the tag to finish. The handle must not be used afterwards, and
// its number may be given out again later.
int plc_tag_destroy(std::int32_t tag);
// Replaces the tag's buffer with fresh data; on failure the buffer keeps its earlier content.
int plc_tag_read(std::int32_t tag, int timeout);
// Sends the buffer as it stands, so call the setters first. For "@raw" the buffer holds the reply
// after success.
int plc_tag_write(std::int32_t tag, int timeout);
// Also reflects getters and setters, not just the last read or write, so check it before touching
// the buffer again.
int plc_tag_status(std::int32_t tag);
const char* plc_tag_decode_error(int err);

// Size of the local buffer in bytes: 0 for a new tag until a read or plc_tag_set_size fills it.
int plc_tag_get_size(std::int32_t tag);
// Returns the old size on success, so any result of 0 or more means it worked.
int plc_tag_set_size(std::int32_t tag, int new_size);

// offset_bit counts bits over the whole buffer, so bit 8 is the lowest bit of byte 1.
int plc_tag_get_bit(std::int32_t tag, int offset_bit);
int plc_tag_set_bit(std::int32_t tag, int offset_bit, int val);

// In all typed getters and setters the offset is in bytes, not elements: the third 32-bit value of
// an array is at offset 8. Values are little-endian in the buffer.
std::uint64_t plc_tag_get_uint64(std::int32_t tag, int offset);
// Setters return a status and change only the buffer; plc_tag_write sends it.
int plc_tag_set_uint64(std::int32_t tag, int offset, std::uint64_t val);
std::int64_t plc_tag_get_int64(std::int32_t tag, int offset);
int plc_tag_set_int64(std::int32_t tag, int offset, std::int64_t val);
std::uint32_t plc_tag_get_uint32(std::int32_t tag, int offset);
int plc_tag_set_uint32(std::int32_t tag, int offset, std::uint32_t val);
std::int32_t plc_tag_get_int32(std::int32_t tag, int offset);
int plc_tag_set_int32(std::int32_t tag, int offset, std::int32_t val);
std::uint16_t plc_tag_get_uint16(std::int32_t tag, int offset);
int plc_tag_set_uint16(std::int32_t tag, int offset, std::uint16_t val);
std::int16_t plc_tag_get_int16(std::int32_t tag, int offset);
int plc_tag_set_int16(std::int32_t tag, int offset, std::int16_t val);
std::uint8_t plc_tag_get_uint8(std::int32_t tag, int offset);
int plc_tag_set_uint8(std::int32_t tag, int offset, std::uint8_t val);
std::int8_t plc_tag_get_int8(std::int32_t tag, int offset);
int plc_tag_set_int8(std::int32_t tag, int offset, std::int8_t val);
// A failed call returns DBL_MIN, a tiny positive number; the 32-bit getter returns FLT_MIN.
double plc_tag_get_float64(std::int32_t tag, int offset);
int plc_tag_set_float64(std::int32_t tag, int offset, double val);
float plc_tag_get_float32(std::int32_t tag, int offset);
int plc_tag_set_float32(std::int32_t tag, int offset, float val);

}  // namespace talvek::plctag

// Callers use the plain libplctag names.
using talvek::plctag::plc_tag_create;
using talvek::plctag::plc_tag_decode_error;
using talvek::plctag::plc_tag_destroy;
using talvek::plctag::plc_tag_get_bit;
using talvek::plctag::plc_tag_get_float32;
using talvek::plctag::plc_tag_get_float64;
using talvek::plctag::plc_tag_get_int16;
using talvek::plctag::plc_tag_get_int32;
using talvek::plctag::plc_tag_get_int64;
using talvek::plctag::plc_tag_get_int8;
using talvek::plctag::plc_tag_get_size;
using talvek::plctag::plc_tag_get_uint16;
using talvek::plctag::plc_tag_get_uint32;
using talvek::plctag::plc_tag_get_uint64;
using talvek::plctag::plc_tag_get_uint8;
using talvek::plctag::plc_tag_read;
using talvek::plctag::plc_tag_set_bit;
using talvek::plctag::plc_tag_set_float32;
using talvek::plctag::plc_tag_set_float64;
using talvek::plctag::plc_tag_set_int16;
using talvek::plctag::plc_tag_set_int32;
using talvek::plctag::plc_tag_set_int64;
using talvek::plctag::plc_tag_set_int8;
using talvek::plctag::plc_tag_set_size;
using talvek::plctag::plc_tag_set_uint16;
using talvek::plctag::plc_tag_set_uint32;
using talvek::plctag::plc_tag_set_uint64;
using talvek::plctag::plc_tag_set_uint8;
using talvek::plctag::plc_tag_status;
using talvek::plctag::plc_tag_write;

#endif
