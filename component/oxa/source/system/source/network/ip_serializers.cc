// The IP field serializers: text under "value", packed binary form.
#include "network/ip_serializers.h"

#include "oxa/exceptions.h"
#include "oxa/serialization/storage.h"
#include "oxa/value/property_value.h"

namespace oxa {
namespace detail {

template <class T, class Base>
result_t IpFieldSerializer<T, Base>::WriteWithContext(IServiceLocator*, const void* value, IStorage* node) {
  // The text form is stored as a string under the key "value". Any exception, such as one from
  // building the string, is turned into a result code.
  if (value == nullptr || node == nullptr) return kErrInvalidArgument;
  try {
    const std::string text = network::ToText(*static_cast<const T*>(value));
    const PropertyValue cell(types::string_t(text.c_str()));
    return node->WriteValue("value", &cell, nullptr);
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

template <class T, class Base>
result_t IpFieldSerializer<T, Base>::WriteBinaryWithContext(IServiceLocator*, const void* value,
                                                            types::vector_t<uint8_t>* out) {
  if (value == nullptr || out == nullptr) return kErrInvalidArgument;
  // Encoding goes into a stack buffer first, so *out is changed only after EncodeBinary succeeds.
  // resize(0) makes the result replace earlier contents instead of adding to them.
  uint8_t bytes[network::kIpBinaryMaxSize];
  size_t length = 0;
  const result_t r = network::EncodeBinary(*static_cast<const T*>(value), bytes, &length);
  if (Failed(r)) return r;
  try {
    out->resize(0);
    out->insert(out->end(), bytes, bytes + length);
  } catch (...) {
    return kErrOutOfMemory;
  }
  return kOk;
}

template <class T, class Base>
result_t IpFieldSerializer<T, Base>::ReadWithContext(IServiceLocator*, void* value, IStorage* node) {
  if (value == nullptr || node == nullptr) return kErrInvalidArgument;
  try {
    // Reads the string stored under "value" and parses it with the matching FromText. An empty
    // string gives a default value for the tagged types.
    PropertyValue cell{types::string_t()};
    const result_t r = node->ReadValue("value", &cell, nullptr);
    if (Failed(r)) return r;
    types::string_t text;
    cell.Convert(text);
    return network::FromText(text.c_str(), static_cast<T*>(value));
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

template <class T, class Base>
result_t IpFieldSerializer<T, Base>::ReadBinaryWithContext(IServiceLocator*, void* value, FieldByteRange* range) {
  if (value == nullptr || range == nullptr) return kErrInvalidArgument;
  // On success, range->cursor moves past the bytes this field used, so the next read starts after
  // them.
  return network::ReadBinary(&range->cursor, range->end, static_cast<T*>(value));
}

// One global serializer instance is created for each IP value type.
ip_address::ipv4_address_serializer g_ipv4_address_serializer;
ip_address::ipv6_address_serializer g_ipv6_address_serializer;
ip_address::ip_address_serializer g_ip_address_serializer;
ip_endpoint::ipv4_endpoint_t_serialier g_ipv4_endpoint_serializer;
ip_endpoint::ipv6_endpoint_t_serialier g_ipv6_endpoint_serializer;
ip_endpoint::ip_endpoint_t_serialier g_ip_endpoint_serializer;
ip_network::ipv4_network_t_serialier g_ipv4_network_serializer;
ip_network::ipv6_network_t_serialier g_ipv6_network_serializer;
ip_network::ip_network_t_serialier g_ip_network_serializer;

}  // namespace detail
}  // namespace oxa
