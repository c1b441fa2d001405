/*
 * Table tests of parse_sidecar's success and error messages, plus a CRLF equivalence check and a
 * round trip through write_sidecar and rebuild_seal. outcome() turns a success or a failure into
 * one string, so a single EXPECT_EQ covers both. kHead supplies the fixed seal and packet lines
 * that every well-formed text starts with, and each case appends custom headers and the blob
 * markline to it.
 */
#include "vusk/sidecar/format.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::sidecar {
namespace {

// The mark that opens each markline, kept as raw bytes and used as they stand.
const std::string kM = "\xF0\x9F\x96\xA7";
// Seal markline, Seal-By and Seal-Sig, then the packet markline with Group, App, Location and TAI,
// in the order the parser demands. Dropping any of them turns a case into a "missing" or
// "expected" error.
const std::string kHead = kM + ": S.s\nSeal-By: V.k\nSeal-Sig: sig\n" + kM +
                          ": P.p\nGroup: g\nApp: a\nLocation: l\nTAI: t\n";

// A failure gives its full message text. A success gives "ok blob=" plus " [name=value]" for each
// custom header in parsed order, so the header "X: a: b" shows as "[X=a: b]".
std::string outcome(const Result<Sidecar>& parsed) {
  if (!parsed) return parsed.error().full();
  std::string text = "ok blob=" + parsed->blob_hash;
  for (const auto& h : parsed->custom_headers) text += " [" + h.name + "=" + h.value + "]";
  return text;
}

struct ParseCase {
  const char* label;
  std::string text;
  std::string expected;
};

TEST(ParseSidecar, Table) {
  const std::vector<ParseCase> cases = {
      {"plain", kHead + kM + ": B.b\n", "ok blob=B.b"},
      {"no final LF", kHead + kM + ": B.b", "ok blob=B.b"},
      {"lines after the blob mark ignored", kHead + kM + ": B.b\nnonsense\n", "ok blob=B.b"},
      {"header value keeps later colons", kHead + "X: a: b\n" + kM + ": B.b\n",
       "ok blob=B.b [X=a: b]"},
      {"empty header line", kHead + "\n" + kM + ": B.b\n", "malformed header line: "},
      {"header without blank", kHead + "X:y\n", "malformed header line: X:y"},
      {"ends after TAI", kHead, "missing blob markline"},
      {"empty file", "", "missing seal markline"},
      {"only seal mark", kM + ": S.s\n", "missing Seal-By"},
      {"Seal-By without blank", kM + ": S.s\nSeal-By:V.k\n", "malformed header: Seal-By:V.k"},
      {"Seal-Sig where Seal-By is due", kM + ": S.s\nSeal-Sig: x\n",
       "expected Seal-By header, got: Seal-Sig"},
      {"first line not a mark", "Seal-By: x\n", "expected markline, got: Seal-By: x"},
      {"short mark line", kM + ":\n", "expected markline, got: " + kM + ":"},
      {"missing TAI", kM + ": S.s\nSeal-By: V.k\nSeal-Sig: sig\n" + kM +
                           ": P.p\nGroup: g\nApp: a\nLocation: l\n",
       "missing TAI"},
      {"not UTF-8", "\xFF", "sidecar is not valid UTF-8: invalid utf-8 sequence"},
      // Only short, printable lines are quoted in a message.
      {"a 128-byte line is quoted", kHead + std::string(128, 'j') + "\n",
       "malformed header line: " + std::string(128, 'j')},
      {"a longer line is not", kHead + std::string(129, 'j') + "\n",
       "malformed header line: <a line of 129 bytes, not shown>"},
      {"nor one with a control character", kHead + "\x1b[2J\n",
       "malformed header line: <a line of 4 bytes, not shown>"},
      {"a long first line", std::string(100000, 'j'),
       "expected markline, got: <a line of 100000 bytes, not shown>"},
      {"a long name where Seal-By is due", kM + ": S.s\n" + std::string(500, 'n') + ": v\n",
       "expected Seal-By header, got: <a line of 500 bytes, not shown>"},
  };
  // The label is streamed into the failure message so a broken row is named.
  for (const ParseCase& c : cases) EXPECT_EQ(outcome(parse_sidecar(c.text)), c.expected) << c.label;
}

// Turning every LF into CRLF must parse to an equal Sidecar, so a carriage return before each line
// feed is dropped and not kept in any value.
TEST(ParseSidecar, CrLfParsesLikeLf) {
  const std::string lf = kHead + "X: 1\n" + kM + ": B.b\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(parse_sidecar(crlf).value(), parse_sidecar(lf).value());
}

TEST(WriteSidecar, RoundTrip) {
  // The aggregate follows the written order: seal hash, Seal-By, Seal-Sig, packet hash, group,
  // app, location, TAI, custom headers, blob hash. The two headers named "A" and the colon in "2:
  // x" must both survive the round trip.
  const Sidecar record{"S.s", "V.k", "sig", "P.p", "g", "a", "l/m", "t",
                       {{"A", "1"}, {"A", "2: x"}, {"B", "3"}}, "B.b"};
  const std::string text = write_sidecar(record);
  EXPECT_EQ(text, kM + ": S.s\nSeal-By: V.k\nSeal-Sig: sig\n" + kM +
                      ": P.p\nGroup: g\nApp: a\nLocation: l/m\nTAI: t\nA: 1\nA: 2: x\nB: 3\n" + kM +
                      ": B.b\n");
  // Parsing the written text must give back the same record.
  EXPECT_EQ(parse_sidecar(text).value(), record);
  // rebuild_seal appends the sidecar text, a Data-Length line counting the content bytes (2 for
  // "xy"), a blank line, then the content itself.
  EXPECT_EQ(rebuild_seal(record, "xy"), text + "Data-Length: 2\n\nxy");
}

}  // namespace
}  // namespace vusk::sidecar
