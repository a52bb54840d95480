// 27.010 frame decoders: any byte stream, fed whole and in pieces, in both options. Every
// frame delivered fits the receive buffer and survives an encode/decode round trip.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tavd/mux.h"

namespace {

struct Seen {
  std::vector<std::vector<uint8_t>> frames;  // address, control, information
};

void sink(void* context, const fmux_frame_st* f) {
  if (f->info_length > AMUX_N1 || (f->info == nullptr && f->info_length != 0)) abort();
  std::vector<uint8_t> v{f->address, f->control};
  v.insert(v.end(), f->info, f->info + f->info_length);
  static_cast<Seen*>(context)->frames.push_back(v);
}

Seen decode(uint8_t option, const uint8_t* data, size_t size, size_t piece) {
  static fmux_decoder_st d;
  fmux_decoder_reset(&d, option);
  Seen seen;
  for (size_t i = 0; i < size; i += piece) {
    fmux_decoder_feed(&d, data + i, size - i < piece ? size - i : piece, sink, &seen);
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> out;
  for (uint8_t option : {AMUX_OPTION_BASIC, AMUX_OPTION_ADVANCED}) {
    Seen whole = decode(option, data, size, size == 0 ? 1 : size);
    Seen split = decode(option, data, size, 3);
    if (whole.frames != split.frames) abort();  // the decoder keeps no state per feed
    for (const auto& f : whole.frames) {
      const size_t info = f.size() - 2;
      out.resize(fmux_frame_max(info));
      const size_t n =
          fmux_frame_encode(option, f[0], f[1], f.data() + 2, info, out.data(), out.size());
      if (n == 0) abort();
      Seen again = decode(option, out.data(), n, n);
      if (again.frames.size() != 1 || again.frames[0] != f) abort();
    }
  }
  return 0;
}
