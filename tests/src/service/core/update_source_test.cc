// The one normalisation of a custom update source: what it accepts, how it
// writes it, and that its result normalises to itself.
#include "service/core/update_source.h"

#include <gtest/gtest.h>

namespace service {
namespace {

using Problem = UpdateSourceProblem;

TEST(UpdateSource, AcceptsOnlyWhatTheUpdaterUsesUnchanged) {
  const struct {
    const char* typed;
    Problem problem;
    const char* address;
  } cases[] = {
      {"", Problem::kEmpty, ""},
      {" \t\n", Problem::kEmpty, ""},
      {"http://exa mple.org/", Problem::kBadHost, ""},
      {"exa mple.org", Problem::kBadHost, ""},
      {"http://exa\x01mple.org/", Problem::kBadHost, ""},
      {"http://exa%20mple.org/", Problem::kBadHost, ""},
      {"http://ex..ample.org/", Problem::kBadHost, ""},
      {"http://[::1/", Problem::kBadHost, ""},
      {"http://", Problem::kNoHost, ""},
      {"https:///bases", Problem::kNoHost, ""},
      {"http://user@/", Problem::kNotAnAddress, ""},
      {"http://:pw@host/", Problem::kNotAnAddress, ""},
      {"http://host/a b/", Problem::kNotAnAddress, ""},
      {"http://host/a\x7f/", Problem::kNotAnAddress, ""},
      {"http://host/?q", Problem::kNotAnAddress, ""},
      {"http://host/#f", Problem::kNotAnAddress, ""},
      {"ht tp://host/", Problem::kNotAnAddress, ""},
      {"http://host:0/", Problem::kBadPort, ""},
      {"http://host:65536/", Problem::kBadPort, ""},
      {"http://host:8o/", Problem::kBadPort, ""},
      {"file:///srv/bases", Problem::kScheme, ""},
      {"/srv/bases", Problem::kScheme, ""},
      {"C:\\bases", Problem::kScheme, ""},
      {"mailto:a@example.org", Problem::kScheme, ""},
      {"gopher://example.org/", Problem::kScheme, ""},
      {"example.org", Problem::kNone, "http://example.org/"},
      {"  Example.ORG/Bases  ", Problem::kNone, "http://example.org/Bases/"},
      {"HTTPS://example.org:0443/b/", Problem::kNone, "https://example.org:443/b/"},
      {"http://example.org:/", Problem::kNone, "http://example.org/"},
      {"example.org:8080/u", Problem::kNone, "http://example.org:8080/u/"},
      {"ftp://user:pw@mirror.example.org/pub", Problem::kNone,
       "ftp://user:pw@mirror.example.org/pub/"},
      {"http://[2001:DB8::1]:8080/u", Problem::kNone, "http://[2001:db8::1]:8080/u/"},
      {"http://mirror.example.org/базы", Problem::kNone, "http://mirror.example.org/базы/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const NormalisedUpdateSource result = NormaliseUpdateSource(c.typed);
    EXPECT_EQ(c.problem, result.problem);
    EXPECT_EQ(c.address, result.address);
    if (result.problem == Problem::kNone) {
      const NormalisedUpdateSource again = NormaliseUpdateSource(result.address);
      EXPECT_EQ(Problem::kNone, again.problem);
      EXPECT_EQ(result.address, again.address);
    }
  }
}

}  // namespace
}  // namespace service
