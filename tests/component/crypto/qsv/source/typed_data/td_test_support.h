// Helpers of the typed-data tests: a tracking allocation pair, a canonical
// JSON dump of trees (the form the Python reference prints), random trees
// of every value type and array kind, and the Python reference itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "crypto/qsv/typed_data/td_stream.h"
#include "crypto/qsv/typed_data/td_tree.h"

namespace td_test {

// Installs the tracking pair for the tree and the stream registries (the
// same pair every time, so it can be called from every test).
void InstallAllocators();
void* TrackingAllocate(size_t size);
void TrackingFree(void* block);
// Live bytes, and the largest and the last single request since the reset.
size_t LiveBytes();
size_t LargestAllocation();
size_t LastAllocation();
void ResetAllocationMarks();
// Makes the next `n` allocations succeed and the one after fail (-1: never).
void FailAfter(long n);

// {"consumed":N,"roots":[...]} for a chain of roots, as the reference prints.
std::string DumpStream(TD_Node* root, size_t consumed);
std::string DumpRoots(TD_Node* root);
void FreeRoots(TD_Node* root);

// A random tree holding every value type and array kind over its nodes,
// with about `nodes` nodes of up to `depth` levels.
TD_Node* RandomTree(uint32_t seed, int nodes, int depth);

// Serializes through one buffer of `size` (0: counting only) and returns the
// bytes, failing the current test on an error.
std::vector<uint8_t> Serialize(TD_Node* node, const TD_WriterDesc* desc = nullptr);
// Reads a stream held in memory, or through refills of `refill` bytes.
TD_Node* Deserialize(const std::vector<uint8_t>& stream, size_t* consumed, size_t refill = 0);

// The Python reference (tests/tools/td_stream.py), one run for many
// streams: decode output per stream, or "" with `error` set when it refuses
// the stream.
std::vector<std::string> ReferenceDecode(const std::vector<std::vector<uint8_t>>& streams,
                                         std::vector<std::string>* errors = nullptr);
std::string ReferenceDecode(const std::vector<uint8_t>& stream, std::string* error = nullptr);
std::vector<std::vector<uint8_t>> ReferenceMake(const std::vector<std::string>& names);
// Trees given as the reference's JSON, each with its block size.
std::vector<std::vector<uint8_t>> ReferenceEncode(
    const std::vector<std::pair<std::string, uint32_t>>& trees);
std::vector<uint8_t> ReferenceEncode(const std::string& json, uint32_t block);

std::string Hex(const void* data, size_t size);

}  // namespace td_test
