// Raw LZMA streams held in memory: no properties header, no size field and no
// end marker. The properties are fixed (lc 3, lp 0, pb 2); the caller always
// knows the unpacked size from its own header.
//
// Stateless: every call allocates its own coder state, so calls may run on
// several threads at once. Nothing is written outside the given buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VARNO {

// Called now and then during coding with the bytes read and written so far.
using LzmaProgressFunction = void (*)(void* context, uint64_t inProcessed, uint64_t outProcessed);

// The encoder's dictionary never exceeds 32 MiB.
constexpr uint32_t kLzmaMaxEncoderDictionary = 0x2000000;

// Unpacks a raw stream into exactly outputLength bytes (the dictionary equals
// outputLength). 0 on success; -1 on bad arguments (null pointer or zero
// length), a decoding error or when fewer than outputLength bytes result; -2
// when the decoder state cannot be allocated.
[[nodiscard]] int LzmaUnpackBuffer(const uint8_t* input, size_t inputLength, uint8_t* output,
                                   size_t outputLength, LzmaProgressFunction progress,
                                   void* context);
[[nodiscard]] int LzmaUnpackBuffer(const uint8_t* input, size_t inputLength, uint8_t* output,
                                   size_t outputLength);
// The same, appending the outputLength bytes to `out`, whose room grows with
// the bytes really decoded (an outputLength read from a header reserves
// nothing a short or broken stream does not fill). On failure `out` keeps
// its earlier bytes plus whatever was decoded; the caller drops it.
[[nodiscard]] int LzmaUnpackAppend(const uint8_t* input, size_t inputLength, size_t outputLength,
                                   std::vector<uint8_t>& out, LzmaProgressFunction progress,
                                   void* context);

// Packs the input into a raw stream (dictionary = input length, at most
// 32 MiB; normal mode, 256 fast bytes, BT4 match finder). On entry
// *outputCapacity is the room at output; on success it holds the packed
// length. 0 on success; -1 on bad arguments, when the stream does not fit or
// on any encoder error; -2 when the encoder runs out of memory.
[[nodiscard]] int LzmaPackBuffer(const uint8_t* input, size_t inputLength, uint8_t* output,
                                 size_t* outputCapacity, LzmaProgressFunction progress,
                                 void* context);
[[nodiscard]] int LzmaPackBuffer(const uint8_t* input, size_t inputLength, uint8_t* output,
                                 size_t* outputCapacity);

// A progress function that calls yieldCpu of the IYieldCpuContext passed as
// the context (null context: nothing).
void LzmaYieldProgress(void* context, uint64_t inProcessed, uint64_t outProcessed);

}  // namespace VARNO
