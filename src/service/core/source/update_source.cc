#include "service/core/update_source.h"

#include <algorithm>
#include <cctype>

namespace service {
namespace {

using Problem = UpdateSourceProblem;

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsControlOrSpace(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), Lower);
  return text;
}

bool IsSchemeName(const std::string& text) {
  if (text.empty() || !IsAsciiAlpha(text[0])) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return IsAsciiAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

bool AllDigits(const std::string& text) { return std::all_of(text.begin(), text.end(), IsDigit); }

// A name made of dot-separated labels of letters, digits, '-' and '_'.
bool IsHostName(const std::string& host) {
  if (host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!IsAsciiAlpha(c) && !IsDigit(c) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return label != 0;
}

bool IsBracketedAddress(const std::string& host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
  });
}

NormalisedUpdateSource Refused(Problem problem) { return {problem, std::string()}; }

}  // namespace

NormalisedUpdateSource NormaliseUpdateSource(const std::string& typed) {
  size_t begin = 0;
  size_t end = typed.size();
  while (begin < end && IsBlank(typed[begin])) ++begin;
  while (end > begin && IsBlank(typed[end - 1])) --end;
  std::string text = typed.substr(begin, end - begin);
  if (text.empty()) return Refused(Problem::kEmpty);
  if (text[0] == '/' || text[0] == '\\') return Refused(Problem::kScheme);  // a local folder

  std::string scheme;
  std::string rest;
  const size_t separator = text.find("://");
  const size_t firstSlash = text.find('/');
  if (separator != std::string::npos && separator < firstSlash) {
    scheme = text.substr(0, separator);
    if (!IsSchemeName(scheme)) return Refused(Problem::kNotAnAddress);
    scheme = Lowered(scheme);
    rest = text.substr(separator + 3);
  } else {
    // "name:digits" is a host and its port; any other "word:" a scheme the
    // updater cannot fetch from (mailto:, javascript:, file:...).
    const size_t colon = text.find(':');
    if (colon != std::string::npos && colon < firstSlash) {
      const std::string after = text.substr(colon + 1, firstSlash - colon - 1);
      if (IsSchemeName(text.substr(0, colon)) && (after.empty() || !AllDigits(after)))
        return Refused(Problem::kScheme);
    }
    scheme = "http";
    rest = text;
  }
  if (scheme != "http" && scheme != "https" && scheme != "ftp") return Refused(Problem::kScheme);
  // The updater drops a query and a fragment: the address would not be the
  // one used.
  if (rest.find_first_of("?#") != std::string::npos) return Refused(Problem::kNotAnAddress);

  const size_t pathStart = std::min(rest.find('/'), rest.size());
  const std::string authority = rest.substr(0, pathStart);
  std::string path = rest.substr(pathStart);
  const size_t at = authority.rfind('@');
  const std::string userInfo =
      at == std::string::npos ? std::string() : authority.substr(0, at + 1);
  const std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  if (std::any_of(userInfo.begin(), userInfo.end(), IsControlOrSpace) ||
      (!userInfo.empty() && (userInfo[0] == ':' || userInfo[0] == '@'))) {
    return Refused(Problem::kNotAnAddress);
  }

  std::string host;
  std::string port;
  bool hasPort = false;
  if (!hostPort.empty() && hostPort[0] == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string::npos) return Refused(Problem::kBadHost);
    host = hostPort.substr(0, close + 1);
    const std::string after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Refused(Problem::kBadHost);
      hasPort = true;
      port = after.substr(1);
    }
    if (!IsBracketedAddress(host)) return Refused(Problem::kBadHost);
  } else {
    const size_t colon = hostPort.find(':');
    host = hostPort.substr(0, colon);
    if (colon != std::string::npos) {
      hasPort = true;
      port = hostPort.substr(colon + 1);
    }
    if (host.empty())
      return Refused(userInfo.empty() && !hasPort ? Problem::kNoHost : Problem::kNotAnAddress);
    if (!IsHostName(host)) return Refused(Problem::kBadHost);
  }
  std::string portText;
  if (hasPort && !port.empty()) {
    if (port.size() > 5 || !AllDigits(port)) return Refused(Problem::kBadPort);
    const int value = std::stoi(port);
    if (value < 1 || value > 65535) return Refused(Problem::kBadPort);
    portText = ":" + std::to_string(value);
  }
  if (std::any_of(path.begin(), path.end(), IsControlOrSpace))
    return Refused(Problem::kNotAnAddress);
  if (path.empty() || path.back() != '/') path += '/';
  return {Problem::kNone, scheme + "://" + userInfo + Lowered(host) + portText + path};
}

}  // namespace service
