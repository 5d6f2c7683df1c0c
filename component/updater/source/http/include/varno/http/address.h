// VARNO::Address: a source, proxy or redirect target of the updater
// (protocol, credentials, host, port, path and file name), and the URL
// parser that splits text into those parts.
//
// Addresses are plain values; the password stays encrypted by the crypto
// object handed to the parser. Not synchronised.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "varno/base/nocase_string.h"
#include "varno/base/paths.h"  // DecodeFtpPath
#include "varno/index/configuration.h"

namespace oxa::network {

// Malformed URL text; what() names the fault.
class UrlSyntaxError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace oxa::network

namespace VARNO {

// Views into the text handed to ParseUrl; valid while that text lives.
struct UrlParts {
  std::string_view scheme, user, password, host, port, path, query, fragment;
  bool emptyUserGiven = false;
  bool emptyPasswordGiven = false;
  bool emptyQueryGiven = false;
  bool emptyFragmentGiven = false;
};

// Throws oxa::network::UrlSyntaxError.
UrlParts ParseUrl(std::string_view text);

class Address {
 public:
  enum Protocol : int32_t {
    kNone = 0,
    kFtp = 1,
    kHttp = 2,
    kHttps = 3,
    kManagementServer = 4,
    kLocalFile = 5
  };

  Address() { clear(); }
  // Throws oxa::network::UrlSyntaxError for malformed text (user information
  // that decodes to a control character or to no UTF-8, a path "%" that
  // begins no escape, an ftp:// path DecodeFtpPath refuses: none could be
  // sent as given) and
  // oxa::CheckResultFailedException when the password cannot be encrypted.
  Address(const NoCaseString& text, ICryptoObject* crypto);

  void clear();
  bool isEmpty() const noexcept;
  // Log text: scheme, "//", user name and "@", host, ":" and service, path
  // and file name. The password is never part of it.
  NoCaseString toString() const;
  // User name and "@", host, ":" and service; empty without a host.
  NoCaseString authorityText() const;
  // No host, no file name and a path that is empty or "/".
  bool isUnset() const noexcept;

  int32_t protocol = kNone;
  Credentials credentials;
  NoCaseString host;  // an IPv6 host keeps its brackets
  NoCaseString service;
  NoCaseString path = "/";
  NoCaseString fileName;
};

bool operator==(const Address& a, const Address& b);
inline bool operator!=(const Address& a, const Address& b) { return !(a == b); }

// Log names of protocols: "FTP", "HTTP", "Herdmaster", "File transfer
// protocol", else "unknown protocol N" (https has no name of its own).
NoCaseString ProtocolText(int32_t protocol);
// "ftp://" or "http://"; empty for the others.
NoCaseString ProtocolPrefix(int32_t protocol);

// The host without the brackets of an IPv6 literal, for the resolver.
NoCaseString HostForResolver(const NoCaseString& host);

}  // namespace VARNO
