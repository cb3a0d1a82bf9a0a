// SPDX-License-Identifier: Apache-2.0
// The TXT records of the _uscan._tcp announcement, read from capabilities
// documents: the scanner's own and ones with other input sources and modes.

#include "dnssd_txt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escl.h"

namespace serve = zelvo::lumet::raxas::host::serve;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Le;
using ::testing::ResultOf;

namespace {

// The value of `key` in `txt`, or "<none>".
std::string value(const std::vector<std::string>& txt, const std::string& key) {
  // The key and its "=" must stand at position 0, so asking for "rs" does not hit "vers=2.6". If
  // two records had the same key, the first would win.
  for (const std::string& record : txt) {
    if (record.rfind(key + "=", 0) == 0) return record.substr(key.size() + 1);
  }
  // A key that is present with nothing after its "=" gives an empty string instead, so the two
  // outcomes stay apart.
  return "<none>";
}

// `inner` goes in as it stands, unescaped, behind a fixed head. The tests rely on two values of
// that head: version 2.6 and the model "Test MFP", which one of them also finds and replaces.
std::string caps(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<scan:ScannerCapabilities xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\""
         " xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">\n"
         "<pwg:Version>2.6</pwg:Version><pwg:MakeAndModel>Test MFP</pwg:MakeAndModel>"
         "<scan:UUID>00000000-1111-4222-8333-444444444444</scan:UUID>"
         "<scan:AdminURI>http://192.0.2.7:8080/</scan:AdminURI>" +
         inner + "</scan:ScannerCapabilities>\n";
}

// Builds one source element with a single setting profile. The same name opens and closes it, so
// the result nests directly in a Platen or Adf element.
std::string inputCaps(const std::string& element, const std::vector<std::string>& modes,
                      const std::vector<std::string>& formats) {
  std::string out =
      "<scan:" + element + "><scan:SettingProfiles><scan:SettingProfile><scan:ColorModes>";
  for (const auto& mode : modes) out += "<scan:ColorMode>" + mode + "</scan:ColorMode>";
  out += "</scan:ColorModes><scan:DocumentFormats>";
  for (const auto& format : formats)
    out += "<pwg:DocumentFormat>" + format + "</pwg:DocumentFormat>";
  return out +
         "</scan:DocumentFormats></scan:SettingProfile></scan:SettingProfiles></scan:" + element +
         ">";
}

TEST(UscanRecordTest, TheScannersOwnCapabilitiesGiveTheRecordsDevicesSend) {
  serve::ScannerInfo info;
  info.uuid = "6f1c2a3b-0d4e-4f50-8a61-72839405a6b7";
  info.makeAndModel = "Front desk MFP";
  info.adminUri = "http://127.0.0.1:8080/";
  // CapabilitiesXml writes the document and UscanRecordFrom reads it back, so this test fails when
  // the two disagree about an element; the tests below use handwritten documents.
  const serve::UscanRecord record = serve::UscanRecordFrom(serve::CapabilitiesXml(info));
  std::vector<std::string> keys;
  for (const std::string& entry : record.txt) keys.push_back(entry.substr(0, entry.find('=')));
  // ElementsAre checks order and number too: a record added, lost or moved fails here.
  EXPECT_THAT(keys, ElementsAre("txtvers", "vers", "rs", "ty", "UUID", "pdl", "cs", "is", "duplex",
                                "adminurl", "representation", "note"));
  EXPECT_EQ(value(record.txt, "txtvers"), "1");
  EXPECT_EQ(value(record.txt, "rs"), "eSCL");
  EXPECT_EQ(value(record.txt, "UUID"), info.uuid);
  EXPECT_EQ(value(record.txt, "adminurl"), info.adminUri);
  // This is the admin address, which ends in a slash, with the icon's file name put after it.
  EXPECT_EQ(value(record.txt, "representation"), "http://127.0.0.1:8080/favicon.svg");
  EXPECT_EQ(value(record.txt, "duplex"), "F");
  EXPECT_EQ(value(record.txt, "ty"), info.makeAndModel);
  EXPECT_EQ(record.name, info.makeAndModel);
  EXPECT_THAT(value(record.txt, "vers"), ::testing::MatchesRegex("[0-9]+\\.[0-9]+"));
  // Every format and colour space the capabilities list, each once.
  EXPECT_THAT(value(record.txt, "pdl"), ::testing::HasSubstr("image/jpeg"));
  EXPECT_THAT(value(record.txt, "pdl"), ::testing::HasSubstr("image/png"));
  EXPECT_THAT(value(record.txt, "cs"), ::testing::HasSubstr("color"));
  EXPECT_THAT(value(record.txt, "cs"), ::testing::HasSubstr("grayscale"));
  EXPECT_EQ(value(record.txt, "is"), "platen,adf");
}

TEST(UscanRecordTest, SourcesModesAndFormatsFollowTheDocument) {
  struct Case {
    const char* what;
    std::string inner;
    const char* is;
    const char* duplex;
    const char* cs;
    const char* pdl;
  };
  // In the second case six modes fold into three colour spaces: RGB24 and RGB48 give "color",
  // Grayscale8 and Grayscale16 "grayscale", BlackAndWhite1 "binary". The image/jpeg listed by two
  // sources appears once.
  const Case cases[] = {
      {"feeder only",
       "<scan:Adf>" + inputCaps("AdfSimplexInputCaps", {"RGB24"}, {"image/jpeg"}) + "</scan:Adf>",
       "adf", "F", "color", "image/jpeg"},
      {"platen and duplex feeder, modes repeated across sources",
       "<scan:Platen>" +
           inputCaps("PlatenInputCaps", {"RGB24", "Grayscale8", "BlackAndWhite1"},
                     {"application/pdf", "image/jpeg"}) +
           "</scan:Platen><scan:Adf>" +
           inputCaps("AdfSimplexInputCaps", {"Grayscale16", "RGB48"}, {"image/png"}) +
           inputCaps("AdfDuplexInputCaps", {"RGB24"}, {"image/jpeg"}) + "</scan:Adf>",
       "platen,adf", "T", "color,grayscale,binary", "application/pdf,image/jpeg,image/png"},
      {"platen only, an unknown mode left out",
       "<scan:Platen>" + inputCaps("PlatenInputCaps", {"CMYK32", "Grayscale8"}, {"image/png"}) +
           "</scan:Platen>",
       "platen", "F", "grayscale", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const serve::UscanRecord record = serve::UscanRecordFrom(caps(c.inner));
    // The lists are compared as whole strings, so a repeated entry or another order fails as well
    // as a missing one.
    EXPECT_EQ(value(record.txt, "is"), c.is);
    EXPECT_EQ(value(record.txt, "duplex"), c.duplex);
    EXPECT_EQ(value(record.txt, "cs"), c.cs);
    EXPECT_EQ(value(record.txt, "pdl"), c.pdl);
    EXPECT_EQ(value(record.txt, "vers"), "2.6");
    EXPECT_EQ(value(record.txt, "ty"), "Test MFP");
    EXPECT_EQ(record.name, "Test MFP");
  }
}

TEST(UscanRecordTest, LongValuesAreCutToWhatDnsCarriesAtACharacterBoundary) {
  // "é" is two bytes: a cut in the middle of one must not be made.
  std::string model;
  // This makes 400 bytes, more than both limits: 63 for the service name and 255 for one TXT
  // record.
  for (int i = 0; i < 200; ++i) model += "\xC3\xA9";
  // Both calls of caps("") give equal text, so a position found in one fits the other; 8 is the
  // length of "Test MFP".
  const serve::UscanRecord record =
      serve::UscanRecordFrom(caps("").replace(caps("").find("Test MFP"), 8, model));
  EXPECT_LE(record.name.size(), 63u);
  // 63 is odd and each character takes two bytes, so the longest whole cut is 62 bytes, or 31
  // characters. The lower bound catches a cut that drops more than it must.
  EXPECT_GE(record.name.size(), 62u);
  EXPECT_TRUE(serve::IsServiceName(record.name));
  // The limit covers the whole record, the key and "=" included.
  EXPECT_THAT(record.txt, Each(ResultOf([](const std::string& s) { return s.size(); }, Le(255u))));
  const std::string ty = value(record.txt, "ty");
  EXPECT_EQ(ty.size() % 2, 0u);  // whole characters only
  // "ty=" takes 3 bytes and leaves 252 for the value, which is 126 whole characters.
  EXPECT_GE(ty.size() + 3, 254u);
}

TEST(UscanRecordTest, ADocumentThatIsNoCapabilitiesIsRefused) {
  // An empty text, a text that is not XML and an element other than the capabilities must all end
  // in the same exception type.
  for (const char* text : {"", "not xml <", "<scan:ScannerStatus/>"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(serve::UscanRecordFrom(text), std::invalid_argument);
  }
}

TEST(ServiceNameTest, OneTo63BytesOfUtf8WithoutControls) {
  // The length is counted in bytes: 63 pass and 64 fail. 0xFF never occurs in UTF-8, and 0x7F
  // counts as a control although it lies above the printable characters.
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"Office scanner", true},
      {"Büro #2", true},
      {std::string(63, 'a'), true},
      {"", false},
      {std::string(64, 'a'), false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"bad \xFF byte", false},
      {"del\x7F", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve::IsServiceName(c.name), c.valid);
  }
}

}  // namespace
