// Raw LZMA buffer codec over the LZMA SDK's C coder.
#include "varno/formats/lzma_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "growing_room.h"
#include "varno/formats/yield.h"

extern "C" {
#include <LzmaDec.h>
#include <LzmaEnc.h>
}

namespace VARNO {
using formats_detail::GrowingRoom;
namespace {

constexpr uint8_t kPropertiesByte = 0x5D;  // lc 3, lp 0, pb 2
// The decoder reports progress after each slice of this many output bytes.
constexpr size_t kDecodeSlice = 1u << 20;
// The first room a growing output gets; it doubles from there.
constexpr size_t kGrowingStart = 64u << 10;

void* SdkAlloc(void*, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void SdkFree(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {SdkAlloc, SdkFree};

// The SDK's callback records wrap our state; the record comes first so the
// SDK's pointer to it is the pointer to the whole object.
struct InStream {
  ISeqInStream vt;
  const uint8_t* data;
  size_t left;
};

SRes InStreamRead(void* p, void* buf, size_t* size) {
  auto* s = static_cast<InStream*>(p);
  size_t n = std::min(*size, s->left);
  if (n != 0) std::memcpy(buf, s->data, n);
  s->data += n;
  s->left -= n;
  *size = n;
  return SZ_OK;
}

struct OutStream {
  ISeqOutStream vt;
  uint8_t* data;
  size_t room;
  size_t written;
};

// A short count ends the encoder with a write error.
size_t OutStreamWrite(void* p, const void* buf, size_t size) {
  auto* s = static_cast<OutStream*>(p);
  size_t n = std::min(size, s->room);
  if (n != 0) std::memcpy(s->data + s->written, buf, n);
  s->written += n;
  s->room -= n;
  return n;
}

// No exception may unwind through the SDK's C frames: it is kept here and
// turned into a progress error that stops the coder.
struct Progress {
  ICompressProgress vt;
  LzmaProgressFunction function;
  void* context;
  bool failed;
};

SRes ProgressReport(void* p, UInt64 inSize, UInt64 outSize) {
  auto* s = static_cast<Progress*>(p);
  if (s->function == nullptr) return SZ_OK;
  try {
    s->function(s->context, inSize, outSize);
  } catch (...) {
    s->failed = true;
    return SZ_ERROR_PROGRESS;
  }
  return SZ_OK;
}

}  // namespace

void LzmaYieldProgress(void* context, uint64_t, uint64_t) {
  if (context != nullptr) static_cast<IYieldCpuContext*>(context)->yieldCpu();
}

namespace {

// Decodes into `fixed` (outputLength bytes of room) or, when that is null,
// into `grown`, room that grows with the output produced: a length read from
// a header then reserves no more than the stream really fills.
int Unpack(const uint8_t* input, size_t inputLength, uint8_t* fixed, GrowingRoom& grown,
           size_t* produced, size_t outputLength, LzmaProgressFunction progress, void* context) {
  *produced = 0;
  if (input == nullptr || inputLength == 0 || outputLength == 0) return -1;
  // The dictionary field is 32 bits wide.
  if (outputLength > UINT32_MAX) return -1;
  uint8_t header[LZMA_PROPS_SIZE] = {
      kPropertiesByte, static_cast<uint8_t>(outputLength), static_cast<uint8_t>(outputLength >> 8),
      static_cast<uint8_t>(outputLength >> 16), static_cast<uint8_t>(outputLength >> 24)};
  CLzmaDec state;
  LzmaDec_Construct(&state);
  SRes res = LzmaDec_AllocateProbs(&state, header, LZMA_PROPS_SIZE, &g_alloc);
  if (res == SZ_ERROR_MEM) return -2;
  if (res != SZ_OK) return -1;
  // The output buffer is the dictionary itself: nothing is copied twice. A
  // growing buffer never wraps (the decoder refuses distances past the bytes
  // produced), so moving it between calls keeps every match valid.
  auto room = [&](size_t want) {
    if (fixed != nullptr) {
      state.dic = fixed;
      state.dicBufSize = outputLength;
      return;
    }
    if (grown.size() < want &&
        !grown.Grow(std::max(want, std::min(outputLength, 2 * grown.size()))))
      throw std::bad_alloc();
    state.dic = grown.data();
    state.dicBufSize = grown.size();
  };
  LzmaDec_Init(&state);
  size_t consumed = 0;
  bool ok = true;
  try {
    room(std::min(outputLength, kGrowingStart));
    while (state.dicPos < outputLength) {
      if (state.dicPos == state.dicBufSize)
        room(std::min(outputLength, state.dicPos + kDecodeSlice));
      size_t limit = std::min(state.dicBufSize, state.dicPos + kDecodeSlice);
      size_t srcLen = inputLength - consumed;
      size_t before = state.dicPos;
      ELzmaStatus status;
      res = LzmaDec_DecodeToDic(&state, limit, input + consumed, &srcLen, LZMA_FINISH_ANY, &status);
      consumed += srcLen;
      if (res != SZ_OK || status == LZMA_STATUS_FINISHED_WITH_MARK ||
          status == LZMA_STATUS_NEEDS_MORE_INPUT || state.dicPos == before) {
        ok = state.dicPos == outputLength && res == SZ_OK &&
             status != LZMA_STATUS_FINISHED_WITH_MARK;
        break;
      }
      if (progress != nullptr) progress(context, consumed, state.dicPos);
    }
  } catch (...) {
    ok = false;
  }
  *produced = std::min(state.dicPos, outputLength);
  state.dic = nullptr;
  LzmaDec_FreeProbs(&state, &g_alloc);
  return ok && *produced == outputLength ? 0 : -1;
}

}  // namespace

int LzmaUnpackBuffer(const uint8_t* input, size_t inputLength, uint8_t* output, size_t outputLength,
                     LzmaProgressFunction progress, void* context) {
  if (output == nullptr) return -1;
  GrowingRoom unused;
  size_t produced;
  return Unpack(input, inputLength, output, unused, &produced, outputLength, progress, context);
}

int formats_detail::LzmaUnpackGrowing(const uint8_t* input, size_t inputLength, size_t outputLength,
                                      GrowingRoom& room, size_t* produced,
                                      LzmaProgressFunction progress, void* context) {
  return Unpack(input, inputLength, nullptr, room, produced, outputLength, progress, context);
}

// Decoded into growing room and appended once: growing the vector itself
// would zero-fill and copy every step.
int LzmaUnpackAppend(const uint8_t* input, size_t inputLength, size_t outputLength,
                     std::vector<uint8_t>& out, LzmaProgressFunction progress, void* context) {
  GrowingRoom room;
  size_t produced;
  int res = formats_detail::LzmaUnpackGrowing(input, inputLength, outputLength, room, &produced,
                                              progress, context);
  if (produced != 0) {
    try {
      out.insert(out.end(), room.data(), room.data() + produced);
    } catch (...) {
      res = -1;
    }
  }
  return res;
}

int LzmaUnpackBuffer(const uint8_t* input, size_t inputLength, uint8_t* output,
                     size_t outputLength) {
  return LzmaUnpackBuffer(input, inputLength, output, outputLength, nullptr, nullptr);
}

int LzmaPackBuffer(const uint8_t* input, size_t inputLength, uint8_t* output,
                   size_t* outputCapacity, LzmaProgressFunction progress, void* context) {
  if (input == nullptr || output == nullptr || outputCapacity == nullptr || inputLength == 0)
    return -1;
  size_t capacity = *outputCapacity;
  *outputCapacity = 0;
  if (capacity == 0) return -1;

  InStream in{{InStreamRead}, input, inputLength};
  OutStream out{{OutStreamWrite}, output, capacity, 0};
  Progress prog{{ProgressReport}, progress, context, false};

  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.dictSize = static_cast<UInt32>(std::min<size_t>(inputLength, kLzmaMaxEncoderDictionary));
  props.pb = 2;
  props.lc = 3;
  props.lp = 0;
  props.algo = 2;
  props.fb = 256;
  props.btMode = 1;  // "BT4"
  props.numHashBytes = 4;
  props.writeEndMark = 0;
  props.numThreads = 1;

  CLzmaEncHandle encoder = LzmaEnc_Create(&g_alloc);
  if (encoder == nullptr) return -2;
  SRes res = LzmaEnc_SetProps(encoder, &props);
  if (res == SZ_OK) res = LzmaEnc_Encode(encoder, &out.vt, &in.vt, &prog.vt, &g_alloc, &g_alloc);
  LzmaEnc_Destroy(encoder, &g_alloc, &g_alloc);
  if (res == SZ_ERROR_MEM) return -2;
  if (res != SZ_OK || prog.failed) return -1;
  *outputCapacity = out.written;
  return 0;
}

int LzmaPackBuffer(const uint8_t* input, size_t inputLength, uint8_t* output,
                   size_t* outputCapacity) {
  return LzmaPackBuffer(input, inputLength, output, outputCapacity, nullptr, nullptr);
}

}  // namespace VARNO
