// 27.010 frame layer: FCS, frame encoding in the basic and advanced options and the receive
// decoders. No state beyond the decoder record, no log: table-tested and fuzzed.
#include <string.h>

#include "tavd/mux.h"

namespace {

// Table of the reflected CRC-8 with polynomial x^8 + x^2 + x + 1 that the FCS uses.
struct FcsTable {
  uint8_t v[256];
  // Being constexpr, the table is computed during compilation and needs no start-up call before
  // the first frame.
  constexpr FcsTable() : v() {
    for (int i = 0; i < 256; ++i) {
      uint8_t r = static_cast<uint8_t>(i);
      // 0xE0 is the low part of the polynomial, 0x07, with its bits reversed, as the register
      // shifts right. For index 1 the eight steps give 0xE0, 0x70, 0x38, 0x1C, 0x0E, 0x07, 0xE3
      // and 0x91, so v[1] is 0x91.
      for (int b = 0; b < 8; ++b) r = (r & 1) ? static_cast<uint8_t>((r >> 1) ^ 0xE0) : (r >> 1);
      v[i] = r;
    }
  }
};
constexpr FcsTable kFcs;

constexpr uint8_t kFcsGood = 0xCF;
constexpr uint8_t kBasicLongField = 128;  // lengths from here take two octets

// Both decoders share kHunt, the state set by a reset. kGather belongs to the advanced option, and
// the states after it follow the basic frame in the order its octets arrive.
enum : uint8_t {
  kHunt = 0,
  kGather,      // advanced: inside a frame
  kAddress,     // basic: opening flag seen
  kControl,
  kLength1,
  kLength2,
  kInfo,
  kFcsOctet,
  kClosing,
};

// Writes a flag or escape octet as the escape followed by the octet with bit 5 flipped, so one
// input octet may take two places. It does not check for space; the encoder has tested the worst
// case beforehand.
void put_escaped(uint8_t octet, uint8_t* out, size_t* n) {
  if (octet == AMUX_FLAG_ADVANCED || octet == AMUX_ESCAPE) {
    out[(*n)++] = AMUX_ESCAPE;
    out[(*n)++] = static_cast<uint8_t>(octet ^ 0x20);
  } else {
    out[(*n)++] = octet;
  }
}

// The information pointer leads into the decoder's buffer, which the next frame overwrites, so the
// sink must copy whatever it wants to keep. With a null sink the frame is discarded without being
// counted as dropped.
void deliver(fmux_decoder_st* d, uint8_t address, uint8_t control, const uint8_t* info,
             uint16_t info_length, fmux_frame_sink_fn sink, void* context) {
  fmux_frame_st frame;
  frame.address = address;
  frame.control = control;
  frame.info = info;
  frame.info_length = info_length;
  (void)d;
  if (sink != nullptr) sink(context, &frame);
}

// Advanced option: octets between flags, transparency removed; the flag that closes a frame
// also opens the next one.
void feed_advanced(fmux_decoder_st* d, uint8_t b, fmux_frame_sink_fn sink, void* context) {
  if (d->state == kHunt) {
    if (b == AMUX_FLAG_ADVANCED) {
      d->state = kGather;
      d->buffer[0] = b;
      d->length = 1;
      d->escaped = false;
    }
    return;
  }
  // Tested before any unescaping, because the sender escapes flag values in the content and a bare
  // flag therefore marks a frame boundary.
  if (b == AMUX_FLAG_ADVANCED) {
    const uint16_t n = d->length;
    const bool aborted = d->escaped;
    d->escaped = false;
    // Length 1 stands for the flag already held in buffer[0]. With the state left at kGather, the
    // next frame can start at once.
    d->length = 1;
    if (n == 1) return;  // flags in a row
    // The count includes the opening flag, so flag, address, control and FCS make 4 the smallest
    // frame. An escape directly before the flag marks the frame as aborted.
    if (aborted || n < 4) {
      ++d->dropped;
      return;
    }
    // [0] flag, [1] address, [2] control, [3 .. n-2] information, [n-1] FCS
    if (!fmux_fcs_check(d->buffer + 1, 2, d->buffer[n - 1])) {
      ++d->dropped;
      return;
    }
    // With n = 10 the information is the 6 octets at indexes 3 to 8, and index 9 holds the FCS.
    deliver(d, d->buffer[1], d->buffer[2], d->buffer + 3, static_cast<uint16_t>(n - 4), sink,
            context);
    return;
  }
  // An escape that follows an escape is not a new one; it falls through and is decoded as data.
  if (b == AMUX_ESCAPE && !d->escaped) {
    d->escaped = true;
    return;
  }
  const uint8_t value = d->escaped ? static_cast<uint8_t>(b ^ 0x20) : b;
  d->escaped = false;
  // Tested before the store, so the buffer cannot overrun. Going back to kHunt skips the rest of
  // the long frame up to the next flag.
  if (d->length >= AMUX_N1 - 1) {  // more than 6141 octets gathered: too long
    ++d->dropped;
    d->state = kHunt;
    d->length = 0;
    return;
  }
  d->buffer[d->length++] = value;
}

// Basic option: the length field fixes the frame; no transparency.
void feed_basic(fmux_decoder_st* d, uint8_t b, fmux_frame_sink_fn sink, void* context) {
  switch (d->state) {
    case kHunt:
      if (b == AMUX_FLAG_BASIC) {
        d->state = kAddress;
        d->idle_flags = 1;
      }
      return;
    case kAddress:
      if (b == AMUX_FLAG_BASIC) {
        // Flags in a row are counted, and every fourth one adds a wakeup and restarts the count.
        // The flag that opened or closed a frame already counts as the first.
        if (++d->idle_flags >= 4) {
          ++d->wakeups;
          d->idle_flags = 0;
        }
        return;
      }
      d->idle_flags = 0;
      d->buffer[0] = b;
      d->state = kControl;
      return;
    case kControl:
      d->buffer[1] = b;
      d->state = kLength1;
      return;
    case kLength1:
      d->buffer[2] = b;
      // A clear EA bit announces a second length octet. Otherwise the upper seven bits are the
      // whole length, at most 127.
      if ((b & AMUX_EA) == 0) {
        d->state = kLength2;
        return;
      }
      d->info_expected = static_cast<uint16_t>(b >> 1);
      d->length = 3;
      d->state = d->info_expected == 0 ? kFcsOctet : kInfo;
      return;
    case kLength2: {
      d->buffer[3] = b;
      // The first octet gives the low 7 bits and the second the next 8: 0x90 and 0x01 give 72 +
      // 128 = 200.
      const uint32_t n = (static_cast<uint32_t>(d->buffer[2]) >> 1) | (static_cast<uint32_t>(b) << 7);
      // flags, 4 header octets and the FCS around the information must fit the buffer
      if (n + 7 > AMUX_N1) {
        ++d->dropped;
        d->state = kHunt;
        return;
      }
      d->info_expected = static_cast<uint16_t>(n);
      d->length = 4;
      d->state = n == 0 ? kFcsOctet : kInfo;
      return;
    }
    case kInfo:
      d->buffer[d->length++] = b;
      // The stored length includes the header, so 3 or 4 is taken off first. With a short header
      // and 5 information octets, length runs from 3 to 8 and the fifth octet moves on to the FCS.
      if (d->length - ((d->buffer[2] & AMUX_EA) ? 3 : 4) >= d->info_expected) d->state = kFcsOctet;
      return;
    case kFcsOctet:
      d->buffer[d->length] = b;  // not counted: kept behind the information
      d->state = kClosing;
      return;
    case kClosing:
    default: {
      const uint16_t header = (d->buffer[2] & AMUX_EA) ? 3 : 4;
      // The length field said that the frame ends here, so any octet but a flag means framing is
      // lost and the decoder hunts for a new flag.
      if (b != AMUX_FLAG_BASIC) {
        ++d->dropped;
        d->state = kHunt;
        return;
      }
      d->state = kAddress;  // the closing flag may open the next frame
      d->idle_flags = 1;
      // The FCS covers address, control and the length octets, not the information. The state was
      // moved on beforehand, so a failed check still lets this flag open the next frame.
      if (!fmux_fcs_check(d->buffer, header, d->buffer[d->length])) {
        ++d->dropped;
        return;
      }
      deliver(d, d->buffer[0], d->buffer[1], d->buffer + header, d->info_expected, sink, context);
      return;
    }
  }
}

}  // namespace

// Takes and returns the running register, so a checksum can be built up over several pieces. The
// calculation and the check both start it at 0xFF.
uint8_t fmux_fcs_update(uint8_t reg, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) reg = kFcs.v[reg ^ data[i]];
  return reg;
}

uint8_t fmux_fcs_calc(const uint8_t* data, size_t length) {
  return static_cast<uint8_t>(0xFF - fmux_fcs_update(0xFF, data, length));
}

bool fmux_fcs_check(const uint8_t* data, size_t length, uint8_t fcs) {
  const uint8_t reg = fmux_fcs_update(0xFF, data, length);
  // For a matching FCS, which is the complement of the register, reg ^ fcs is 0xFF, and table
  // entry 0xFF is 0xCF. One constant therefore fits any content.
  return kFcs.v[reg ^ fcs] == kFcsGood;
}

// Worst case for the advanced option: address, control, FCS and information all escaped to double
// size, two flags, and 4 octets to spare. Ten information octets give 2 * 13 + 2 + 4 = 32.
size_t fmux_frame_max(size_t info_length) { return 2 * (info_length + 3) + 2 + 4; }

size_t fmux_frame_encode(uint8_t option, uint8_t address, uint8_t control, const uint8_t* info,
                         size_t info_length, uint8_t* out, size_t capacity) {
  // A return of 0 means failure, and nothing has been written to out by then, since the checks of
  // each option come before its first store.
  if (out == nullptr || (info == nullptr && info_length != 0)) return 0;
  if (option == AMUX_OPTION_ADVANCED) {
    if (capacity < fmux_frame_max(info_length)) return 0;
    const uint8_t covered[2] = {address, control};
    size_t n = 0;
    out[n++] = AMUX_FLAG_ADVANCED;
    put_escaped(address, out, &n);
    put_escaped(control, out, &n);
    for (size_t i = 0; i < info_length; ++i) put_escaped(info[i], out, &n);
    put_escaped(fmux_fcs_calc(covered, 2), out, &n);
    out[n++] = AMUX_FLAG_ADVANCED;
    return n;
  }
  // The two length octets hold 7 + 8 = 15 bits, hence 0x7FFF. The 7 extra octets are two flags, a
  // four-octet header and the FCS, and they are demanded even when the header takes three.
  if (info_length > 0x7FFF || capacity < info_length + 7) return 0;
  uint8_t header[4] = {address, control, 0, 0};
  size_t header_length = 3;
  // A length of 127 fits one octet, 0xFF with EA set. A length of 200 takes two: 0x90 with EA
  // clear, then 0x01.
  if (info_length < kBasicLongField) {
    header[2] = static_cast<uint8_t>((info_length << 1) | AMUX_EA);
  } else {
    header[2] = static_cast<uint8_t>((info_length << 1) & 0xFE);
    header[3] = static_cast<uint8_t>(info_length >> 7);
    header_length = 4;
  }
  size_t n = 0;
  out[n++] = AMUX_FLAG_BASIC;
  memcpy(out + n, header, header_length);
  n += header_length;
  if (info_length != 0) memcpy(out + n, info, info_length);
  n += info_length;
  out[n++] = fmux_fcs_calc(header, header_length);
  out[n++] = AMUX_FLAG_BASIC;
  return n;
}

// Puts the decoder back to hunting and drops a partly received frame. The dropped and wakeups
// counters are left alone, so they run on across resets.
void fmux_decoder_reset(fmux_decoder_st* decoder, uint8_t option) {
  decoder->option = option;
  decoder->state = kHunt;
  decoder->escaped = false;
  decoder->length = 0;
  decoder->info_expected = 0;
  decoder->idle_flags = 0;
}

// All progress is kept in the decoder record, so a frame may be split between calls at any octet.
// The sink runs inside this call, once for each good frame. An option other than the advanced one
// is decoded as basic.
void fmux_decoder_feed(fmux_decoder_st* decoder, const uint8_t* data, size_t length,
                       fmux_frame_sink_fn sink, void* context) {
  if (decoder == nullptr || data == nullptr) return;
  for (size_t i = 0; i < length; ++i) {
    if (decoder->option == AMUX_OPTION_ADVANCED) {
      feed_advanced(decoder, data[i], sink, context);
    } else {
      feed_basic(decoder, data[i], sink, context);
    }
  }
}
