// The field serializers of the IP value types: the text form under the
// storage property "value", the packed form in binary streams. The system
// module's descriptors of the nine types point at one static instance each
// . Stateless; any thread.
#pragma once

#include "oxa/metainfo/type_descriptor.h"
#include "oxa/system/network/ip_address.h"

namespace oxa {
namespace detail {

// Shared by every IP type: the text and binary forms through oxa::network.
template <class T, class Base>
class IpFieldSerializer : public Base {
 public:
  constexpr IpFieldSerializer() = default;
  [[nodiscard]] result_t WriteWithContext(IServiceLocator* context, const void* value,
                                          IStorage* node) override;
  [[nodiscard]] result_t WriteBinaryWithContext(IServiceLocator* context, const void* value,
                                                types::vector_t<uint8_t>* out) override;
  [[nodiscard]] result_t ReadWithContext(IServiceLocator* context, void* value,
                                         IStorage* node) override;
  [[nodiscard]] result_t ReadBinaryWithContext(IServiceLocator* context, void* value,
                                               FieldByteRange* range) override;
};

namespace ip_address {
class address_serializer_base_impl : public FieldSerializer2 {};
class ipv4_address_serializer final : public IpFieldSerializer<ipv4_t, address_serializer_base_impl> {};
class ipv6_address_serializer final : public IpFieldSerializer<ipv6_t, address_serializer_base_impl> {};
class ip_address_serializer final : public IpFieldSerializer<ip_t, address_serializer_base_impl> {};
}  // namespace ip_address

namespace ip_endpoint {
class endpoint_serializer_base_impl : public FieldSerializer2 {};
class ipv4_endpoint_t_serialier final : public IpFieldSerializer<ipv4_endpoint_t, endpoint_serializer_base_impl> {};
class ipv6_endpoint_t_serialier final : public IpFieldSerializer<ipv6_endpoint_t, endpoint_serializer_base_impl> {};
class ip_endpoint_t_serialier final : public IpFieldSerializer<ip_endpoint_t, endpoint_serializer_base_impl> {};
}  // namespace ip_endpoint

namespace ip_network {
class network_serializer_base_impl : public FieldSerializer2 {};
class ipv4_network_t_serialier final : public IpFieldSerializer<ipv4_network_t, network_serializer_base_impl> {};
class ipv6_network_t_serialier final : public IpFieldSerializer<ipv6_network_t, network_serializer_base_impl> {};
class ip_network_t_serialier final : public IpFieldSerializer<ip_network_t, network_serializer_base_impl> {};
}  // namespace ip_network

// The static instances the descriptors point at.
extern ip_address::ipv4_address_serializer g_ipv4_address_serializer;
extern ip_address::ipv6_address_serializer g_ipv6_address_serializer;
extern ip_address::ip_address_serializer g_ip_address_serializer;
extern ip_endpoint::ipv4_endpoint_t_serialier g_ipv4_endpoint_serializer;
extern ip_endpoint::ipv6_endpoint_t_serialier g_ipv6_endpoint_serializer;
extern ip_endpoint::ip_endpoint_t_serialier g_ip_endpoint_serializer;
extern ip_network::ipv4_network_t_serialier g_ipv4_network_serializer;
extern ip_network::ipv6_network_t_serialier g_ipv6_network_serializer;
extern ip_network::ip_network_t_serialier g_ip_network_serializer;

}  // namespace detail
}  // namespace oxa
