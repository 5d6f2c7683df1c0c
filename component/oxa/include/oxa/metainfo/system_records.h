// Described records of the system module that no other header defines:
// memory-cache settings, MAC addresses and disk records. Plain values, no
// invariants. The schedule records are in oxa/scheduler/schedule_records.h.
#pragma once

#include <cstdint>

namespace oxa {

struct MemoryCacheSettings3 {
  static constexpr uint32_t kTypeId = 0x224C9325u;
  uint64_t minimumCacheSize;
  uint32_t physicalMemoryPercentageLimit;
  uint64_t absoluteCacheLimit;
  uint32_t shrinkAgeLimit;
};

struct MemoryCacheSettings2 {
  static constexpr uint32_t kTypeId = 0x554BA3B3u;
  uint64_t minimumCacheSize;
  uint64_t maximumCacheSize;
  uint32_t shrinkAgeLimit;
};

struct mac64_value_type {
  static constexpr uint32_t kTypeId = 0x0B028788u;
  uint8_t addr[8];
};

struct mac48_value_type {
  static constexpr uint32_t kTypeId = 0x6E547F42u;
  uint8_t addr[6];
};

struct mac64_address_t {
  static constexpr uint32_t kTypeId = 0x5381C7B1u;
  mac64_value_type address{};
};

struct mac48_address_t {
  static constexpr uint32_t kTypeId = 0xB5A0CBE9u;
  mac48_value_type address{};
};

struct LogicalDriveInfo {
  static constexpr uint32_t kTypeId = 0xE29CD1EBu;
  uint32_t DeviceType;
  uint32_t SerialNumber;
  uint32_t FileSystemType;
  uint32_t Clusters;
  uint32_t BytesPerCluster;
  bool Bootable;
  bool Removable;
};

struct DiskPartitionLocation {
  static constexpr uint32_t kTypeId = 0xB2A50D78u;
  uint64_t FirstSector;
  uint64_t LastSector;
};

struct PhysicalDiskGeometry {
  static constexpr uint32_t kTypeId = 0xA263242Du;
  uint64_t Cylinders;
  uint32_t TracksPerCylinder;
  uint32_t SectorsPerTrack;
  uint32_t BytesPerSector;
};

}  // namespace oxa
