// The IP value types as members of described records: text form under
// "value" in a JSON storage, packed form in the binary serializer.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "fakes/framework_services.h"
#include "metainfo/system_descriptors.h"
#include "oxa/serialization/binary_serializer.h"
#include "oxa/serialization/json_storage.h"
#include "oxa/serialization/storage_serializer.h"
#include "oxa/system/network/ip_address.h"

namespace {

using oxa::ExtensionBlock;
using oxa::MemberDescriptor;
using oxa::SerObjDescriptor;
using oxa::intrusive_ptr;

// Three IP members read and written as records by value. empty is never set by Sample, so it
// checks the empty form.
struct Hosts {
  static constexpr uint32_t kTypeId = 0x7E570133u;
  oxa::ip_endpoint_t server;
  oxa::ipv4_network_t allowed{};
  oxa::ip_t empty;
};

// Descriptors are looked up once at static initialization. The extension blocks below hold the
// address of each cell and reach the descriptor through it.
const SerObjDescriptor* g_endpointCell = oxa::FindSystemDescriptor(oxa::ip_endpoint_t::kTypeId);
const SerObjDescriptor* g_networkCell = oxa::FindSystemDescriptor(oxa::ipv4_network_t::kTypeId);
const SerObjDescriptor* g_ipCell = oxa::FindSystemDescriptor(oxa::ip_t::kTypeId);
// Each block carries the by-value flag and the member's size. The member descriptors themselves
// pass size 0 and point at their block.
const ExtensionBlock kEndpointExt{2, 0, oxa::kMemberFlagsRecordByValue, 0, sizeof(oxa::ip_endpoint_t),
                                  nullptr, &g_endpointCell, nullptr};
const ExtensionBlock kNetworkExt{2, 0, oxa::kMemberFlagsRecordByValue, 0, sizeof(oxa::ipv4_network_t),
                                 nullptr, &g_networkCell, nullptr};
const ExtensionBlock kIpExt{2, 0, oxa::kMemberFlagsRecordByValue, 0, sizeof(oxa::ip_t), nullptr, &g_ipCell,
                            nullptr};
const MemberDescriptor kHostsFields[] = {
    {oxa::ip_endpoint_t::kTypeId, "server", oxa::kMemberFlagsRecordByValue, offsetof(Hosts, server), 0, nullptr,
     nullptr, &kEndpointExt, 0},
    {oxa::ipv4_network_t::kTypeId, "allowed", oxa::kMemberFlagsRecordByValue, offsetof(Hosts, allowed), 0, nullptr,
     nullptr, &kNetworkExt, 0},
    {oxa::ip_t::kTypeId, "empty", oxa::kMemberFlagsRecordByValue, offsetof(Hosts, empty), 0, nullptr, nullptr,
     &kIpExt, 0},
    {0, nullptr, oxa::kMemberFlagsEnd, 0, 0, nullptr, nullptr, nullptr, 0}};
oxa::SerObjDescriptorImpl<Hosts> g_hostsHelper;
const SerObjDescriptor kHostsType{Hosts::kTypeId, "Hosts", sizeof(Hosts), kHostsFields, &g_hostsHelper};

// The server is an IPv6 endpoint with zone 2 and port 443, assigned through the general endpoint
// type. A failed parse is a non-fatal failure, and the record is still returned.
Hosts Sample() {
  Hosts h;
  oxa::ipv6_endpoint_t e{};
  EXPECT_EQ(oxa::network::FromText("[fe80::1%2]:443", &e), oxa::kOk);
  h.server = e;
  EXPECT_EQ(oxa::network::FromText("10.0.0.0/8", &h.allowed), oxa::kOk);
  return h;
}

// Compares the two set members by their text form, and empty only by its kind.
void ExpectSame(const Hosts& a, const Hosts& b) {
  EXPECT_EQ(oxa::network::ToText(a.server), oxa::network::ToText(b.server));
  EXPECT_EQ(oxa::network::ToText(a.allowed), oxa::network::ToText(b.allowed));
  EXPECT_EQ(a.empty.kind, b.empty.kind);
}

TEST(IpAddressMembers, JsonStorageKeepsTheTextForm) {
  fakes::FrameworkLocator locator;
  intrusive_ptr<oxa::IStorageSerializer2> serializer;
  ASSERT_EQ(oxa::kOk, services::CreateStorageSerializer(locator.get(), nullptr, true, serializer.Ref()));
  // Compact JSON writer settings, also used when loading the bad text below.
  const oxa::JsonStorageSettings compact{-1, -1, false, false};
  oxa::types::string_t text;
  intrusive_ptr<oxa::IStorage> root;
  ASSERT_EQ(oxa::kOk, services::CreateJsonStorageOnText(&text, &compact, false, root.Ref()));
  const Hosts h = Sample();
  oxa::SerObjectRef ref{const_cast<Hosts*>(&h), &kHostsType, nullptr};
  ASSERT_EQ(oxa::kOk, serializer->SerializeEx(&ref, root.get(), oxa::kSerializeNoIdentity, nullptr));
  // The JSON text reaches the string only after Commit.
  ASSERT_EQ(oxa::kOk, root->Commit());
  const std::string json(text.data(), text.size());
  EXPECT_NE(json.find(R"("server":{"value":"[fe80::1%2]:443"})"), std::string::npos) << json;
  // The writer escapes '/' as "\/" inside strings.
  EXPECT_NE(json.find(R"("allowed":{"value":"10.0.0.0\/8"})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("empty":{"value":""})"), std::string::npos) << json;

  Hosts back;
  // empty starts as a non-empty address, so the read must reset it to the empty form.
  back.empty = oxa::ip_t(oxa::ipv4_t{1});
  oxa::SerObjectRef in{&back, &kHostsType, nullptr};
  ASSERT_EQ(oxa::kOk, serializer->DeserializeEx(&in, root.get(), oxa::kSerializeNoIdentity, nullptr));
  ExpectSame(back, h);

  // A text that is not the member's form fails the read with the parser's code.
  const std::string bad = R"({"server":{"value":"[fe80::1%2]:"},"allowed":{"value":"10.0.0.0/8"}})";
  intrusive_ptr<oxa::IStorage> badRoot;
  ASSERT_EQ(oxa::kOk, services::LoadJsonStorageFromText(bad.data(), static_cast<uint32_t>(bad.size()), nullptr,
                                                        &compact, badRoot.Ref()));
  Hosts untouched;
  oxa::SerObjectRef target{&untouched, &kHostsType, nullptr};
  // The whole read fails with the parser's code, and the server member stays empty, with kind
  // none.
  EXPECT_EQ(oxa::kErrUnspecifiedError,
            serializer->DeserializeEx(&target, badRoot.get(), oxa::kSerializeNoIdentity, nullptr));
  EXPECT_EQ(untouched.server.kind, oxa::kIpKindNone);
}

TEST(IpAddressMembers, BinarySerializerCarriesThePackedForm) {
  fakes::FrameworkLocator locator;
  intrusive_ptr<oxa::IBinarySerializer> serializer;
  ASSERT_EQ(oxa::kOk, services::CreateBinarySerializer(locator.get(), nullptr, 0, true, nullptr,
                                                       oxa::IBinarySerializer::kIid, serializer.Ref()));
  intrusive_ptr<oxa::IAllocator> allocator;
  ASSERT_EQ(oxa::kOk, locator.get()->GetInterface(oxa::IAllocator::kIid, 0, allocator.Ref()));
  const Hosts h = Sample();
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(oxa::kOk, serializer->Serialize(&h, &kHostsType, allocator.get(), &buffer, &size));
  const std::string bytes(reinterpret_cast<char*>(buffer), size);
  // The buffer comes from the allocator passed to Serialize, so it is freed there once the bytes
  // are copied.
  allocator->Free(buffer);
  // Each member record has its own header; inside them the endpoint's kind
  // byte and its 22 bytes (address least significant byte first: fe80::1
  // ends ... 80 fe), then the network's 5.
  const std::string endpoint = std::string("\x06\x01", 2) + std::string(13, '\0') + "\x80\xfe" +
                               std::string("\xbb\x01\x02\0\0\0", 6);
  EXPECT_NE(bytes.find(endpoint), std::string::npos);
  EXPECT_NE(bytes.find(std::string("\0\0\0\x0a\x08", 5), bytes.find(endpoint) + endpoint.size()),
            std::string::npos);

  Hosts back;
  // record points at back, so Deserialize fills the existing object in place.
  void* record = &back;
  ASSERT_EQ(oxa::kOk, serializer->Deserialize(reinterpret_cast<const uint8_t*>(bytes.data()),
                                              static_cast<uint32_t>(bytes.size()), &record, &kHostsType));
  ExpectSame(back, h);
}

}  // namespace
