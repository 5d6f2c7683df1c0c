// Feeds damaged page images to the decrypt path: the page codec directly,
// and whole database and WAL images read by SQLite through the crypto VFS.
//
// Input: one selector byte, then data. Selector % 3 == 0: a 4-byte page
// number and one page image for the codec. 1: a database file image. 2: a
// 2-byte big-endian length of a database image, the image, then a WAL image.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hux/crypto/crypto_key.h"
#include "hux/crypto/crypto_providers.h"
#include "hux/crypto/sqlite/codec_crypto.h"
#include "hux/crypto/sqlite/sqlcrypto.h"

namespace {

using namespace hux::crypto;
using namespace hux::crypto::sqlite;

constexpr uint32_t kPageSize = 1024;
constexpr char kPassword[] = "fuzzpass";

void WriteImage(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size != 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

struct State {
  std::string dir;
  std::string dbPath;
  sqlite3* keyed = nullptr;  // holds the key the clones copy
  sqlite3* memory = nullptr;
  std::shared_ptr<CryptoCodec> codec;

  State() {
    InitCryptoProviders();
    char tmpl[] = "/tmp/sqlcrypt_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    dbPath = dir + "/fuzz.db";
    // A key record without check value, with a fixed salt and one round:
    // the open keeps both, so the seed images decrypt in every run.
    std::string record(8, '\0');
    record += std::string("\xe6\xf2\x76\x3c", 4) + std::string(32, '\0') + std::string(16, '\x24');
    record += std::string("\x01\x00\x00\x00", 4);
    WriteImage(dbPath + "-crypto", reinterpret_cast<const uint8_t*>(record.data()), record.size());
    if (SqlCryptoOpen(dbPath, kPassword, GetCryptoProvider(), GetPasswordBasedCryptoProvider(),
                      GetHmacProvider(), &keyed) != SQLITE_OK)
      abort();
    if (sqlite3_open(":memory:", &memory) != SQLITE_OK) abort();
    codec = std::make_shared<CryptoCodec>(memory, 0, Buffer(16, 0x24), GetCryptoProvider(),
                                          GetPasswordBasedCryptoProvider(), GetHmacProvider(),
                                          kPageSize);
    codec->SetKey(CryptoCodec::kBothKeys, std::make_shared<CryptoKey256>(Buffer(32, 0x5c)));
  }
  ~State() {
    codec.reset();
    sqlite3_close(memory);
    sqlite3_close(keyed);
    for (const char* suffix : {"", "-wal", "-shm", "-journal", "-crypto"})
      unlink((dbPath + suffix).c_str());
    rmdir(dir.c_str());
  }
};

State& GetState() {
  static State state;
  return state;
}

void QueryClone(State& s) {
  sqlite3* db = nullptr;
  if (SqlCryptoOpenClone(s.keyed, &db) == SQLITE_OK) {
    sqlite3_exec(db, "PRAGMA integrity_check; SELECT * FROM sqlite_master;", nullptr, nullptr,
                 nullptr);
  }
  sqlite3_close(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  State& s = GetState();
  if (size < 1) return 0;
  const int selector = data[0] % 3;
  ++data;
  --size;
  if (selector == 0) {
    if (size < 4) return 0;
    const uint32_t pageNumber = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) |
                                (uint32_t(data[2]) << 8) | data[3];
    Buffer page(kPageSize, 0);
    for (size_t i = 4; i < size && i - 4 < kPageSize; ++i) page[i - 4] = data[i];
    void* out = CryptoCodecCallback(s.codec.get(), page.data(), pageNumber, kCodecDecrypt);
    // A page that decrypts has its reserved tail zeroed.
    if (out != nullptr && page != Buffer(kPageSize, 0))
      for (uint32_t i = kPageSize - 16; i < kPageSize; ++i)
        if (page[i] != 0) abort();
    return 0;
  }
  unlink((s.dbPath + "-wal").c_str());
  unlink((s.dbPath + "-shm").c_str());
  if (selector == 1) {
    WriteImage(s.dbPath, data, size);
  } else {
    if (size < 2) return 0;
    const size_t dbSize = std::min<size_t>((size_t(data[0]) << 8) | data[1], size - 2);
    WriteImage(s.dbPath, data + 2, dbSize);
    WriteImage(s.dbPath + "-wal", data + 2 + dbSize, size - 2 - dbSize);
  }
  QueryClone(s);
  return 0;
}
