// SPDX-License-Identifier: Apache-2.0
// What raxas-host serve answers, without sockets: request targets, the scan
// settings it refuses, the ScannerStatus and ScannerCapabilities documents,
// the served state's words, the order of the events after a job's DELETE,
// texts beyond the Basic Multilingual Plane, and the page image itself.

#include <png.h>

#include <boost/beast/http.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "escl.h"
#include "event_log.h"
#include "image.h"
#include "served_facts.h"
#include "served_facts.h"
#include "served_state.h"
#include "text.h"

namespace serve = zelvo::lumet::raxas::host::serve;
namespace http = boost::beast::http;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// An Api with its state, log and jobs; its scan-job events go to the log
// as the server's do.
struct World {
  World() {
    serve::ApiConfig config;
    config.port = 8080;
    config.scanner.uuid = "00000000-0000-4000-8000-000000000000";
    api = std::make_unique<serve::Api>(state, log, jobs, config,
                                       [this](const std::string& line) { log.add(line); });
    state.setModuleFacts(serve::testing::StartedFacts());
  }
  serve::Outcome handle(http::verb verb, std::string target, std::string body = "") {
    serve::Request request{verb, target, 11};
    request.set(http::field::host, "127.0.0.1:8080");
    if (!body.empty()) request.set(http::field::content_type, "text/xml");
    request.body() = std::move(body);
    request.prepare_payload();
    return api->handle(request);
  }
  static serve::Response response(serve::Outcome outcome) {
    auto* found = std::get_if<serve::Response>(&outcome);
    if (found == nullptr) throw std::runtime_error("not a plain answer");
    return std::move(*found);
  }
  serve::ServedState state;
  serve::EventLog log{state, "00ff00ff00ff00ff", "open"};
  serve::Jobs jobs{1, std::chrono::milliseconds(60000)};
  std::unique_ptr<serve::Api> api;
};

// Declares both namespace prefixes on the root, so a case can write scan: and pwg: elements
// without declaring them. An empty inner text gives a root with no children, which is the
// all-defaults case.
std::string settings(const std::string& inner) {
  return "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
         "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">" + inner + "</scan:ScanSettings>";
}
// The numbers are passed as text so that a case can also put in values that are no numbers, such
// as "2550x".
std::string region(const std::string& width, const std::string& height, const std::string& x,
                   const std::string& y) {
  return "<pwg:ScanRegions><pwg:ScanRegion><pwg:Width>" + width + "</pwg:Width><pwg:Height>" +
         height + "</pwg:Height><pwg:XOffset>" + x + "</pwg:XOffset><pwg:YOffset>" + y +
         "</pwg:YOffset></pwg:ScanRegion></pwg:ScanRegions>";
}

TEST(ServeAnswers, AQueryDoesNotChangeWhatIsAnswered) {
  World world;
  // The second target has a question mark with nothing after it: an empty query must be cut off
  // just as a filled one is.
  for (const char* target : {"/api/state?x=1", "/api/state?", "/eSCL/ScannerStatus?x=1"}) {
    SCOPED_TRACE(target);
    const serve::Response answer = world.response(world.handle(http::verb::get, target));
    EXPECT_EQ(answer.result_int(), 200u);
  }
  const serve::Response state = world.response(world.handle(http::verb::get, "/api/state?x=1"));
  // Compares the whole document, so a query that altered a single field would show, not just one
  // that altered the status.
  EXPECT_EQ(state.body(), world.log.stateJson());
}

struct SettingsCase {
  // Shown by SCOPED_TRACE, so that a failure inside the loop tells which case it was.
  const char* name;
  std::string inner;
  bool accepted;
};

// Each field alone: one bad value refuses the settings whatever the others are.
TEST(ServeAnswers, ScanSettingsRefuseEachBadFieldAlone) {
  const std::string fine = region("2550", "3300", "0", "0");
  // The region cases sit on both sides of each limit. Across, 2250 + 300 = 2550 is accepted and
  // 2251 + 300 = 2551 refused; down, 3208 + 300 = 3508 is accepted and 3209 + 300 = 3509 refused.
  // At the low end 300 passes and 299 does not. In the refused region cases the other values are
  // acceptable, so the refusal can only come from the one named.
  const std::vector<SettingsCase> cases = {
      {"all defaults", "", true},
      {"the whole feeder", fine, true},
      {"the smallest region", region("300", "300", "0", "0"), true},
      {"a region at the glass's far corner", region("300", "300", "2250", "3208"), true},
      {"the resolution offered", "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>", true},
      {"X resolution with trailing characters", "<scan:XResolution>100dpi</scan:XResolution>", false},
      {"Y resolution with trailing characters", "<scan:YResolution>100dpi</scan:YResolution>", false},
      {"X resolution not a number", "<scan:XResolution>abc</scan:XResolution><scan:YResolution>300</scan:YResolution>", false},
      {"Y resolution not a number", "<scan:XResolution>300</scan:XResolution><scan:YResolution>abc</scan:YResolution>", false},
      {"X resolution not offered", "<scan:XResolution>100</scan:XResolution><scan:YResolution>300</scan:YResolution>", false},
      {"Y resolution not offered", "<scan:XResolution>300</scan:XResolution><scan:YResolution>100</scan:YResolution>", false},
      {"a width with trailing characters", region("2550x", "3300", "0", "0"), false},
      {"a negative X offset alone", region("600", "600", "-1", "0"), false},
      {"a negative Y offset alone", region("600", "600", "0", "-1"), false},
      {"a width under the minimum alone", region("299", "3300", "0", "0"), false},
      {"a height under the minimum alone", region("2550", "299", "0", "0"), false},
      {"wider than the glass with its offset", region("300", "300", "2251", "0"), false},
      {"longer than the glass with its offset", region("300", "300", "0", "3209"), false},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const serve::ScanSettingsResult result = serve::ParseScanSettings(settings(c.inner));
    EXPECT_EQ(result.settings.has_value(), c.accepted) << result.error;
    // A refusal must also give its reason; nothing is required of the error text when the settings
    // are accepted.
    if (!c.accepted) {
      EXPECT_FALSE(result.error.empty());
    }
  }
}

// read_xml throws on malformed text, so each test that goes through here also checks that the
// document is well formed. The tree knows nothing of namespaces: a prefix is simply part of the
// name, and paths must spell it out.
boost::property_tree::ptree xml(const std::string& text) {
  boost::property_tree::ptree tree;
  std::istringstream in(text);
  boost::property_tree::read_xml(in, tree);
  return tree;
}
// Keeps the document's order and its repeated names, which a lookup by name would hide. The parser
// stores an element's attributes as a child called <xmlattr>, so that one is left out.
std::vector<std::string> childNames(const boost::property_tree::ptree& tree) {
  std::vector<std::string> names;
  for (const auto& [name, child] : tree) {
    if (name != "<xmlattr>") names.push_back(name);
  }
  return names;
}

serve::ServedState::Document document(std::vector<serve::ServedError> errors) {
  serve::ServedState state;
  state.setModuleFacts(serve::testing::StartedFacts({}, false, std::move(errors)));
  return state.document();
}

TEST(ServeAnswers, ScannerStatusListsTheJobsWhileThereAreAny) {
  const auto ready = document({});
  // With no jobs the element is absent altogether, not present and empty.
  EXPECT_FALSE(xml(serve::StatusXml(ready, {})).get_child_optional("scan:ScannerStatus.scan:Jobs"));
  // The two jobs differ in every value checked below, so an element filled from the wrong job or
  // the wrong counter shows: this one has 1 image completed and 0 to transfer, the next 0 and 3.
  serve::JobInfo first{"1", "00000000-0000-4000-8000-000000000001", serve::JobState::Completed,
                       "JobCompletedSuccessfully", 1, 0, 5};
  serve::JobInfo second{"2", "00000000-0000-4000-8000-000000000002", serve::JobState::Processing,
                        "JobScanning", 0, 3, 1};
  const auto tree = xml(serve::StatusXml(ready, {first, second}));
  const auto& jobs = tree.get_child("scan:ScannerStatus.scan:Jobs");
  // An ASSERT, because the lines below take the first and last child and would be undefined on an
  // empty list.
  ASSERT_THAT(childNames(jobs), ElementsAre("scan:JobInfo", "scan:JobInfo"));
  // The last child must be the job passed last, so this also fixes the order of the list.
  const auto& job = jobs.rbegin()->second;
  EXPECT_THAT(childNames(job), ElementsAre("pwg:JobUri", "pwg:JobUuid", "scan:Age",
                                           "pwg:ImagesCompleted", "pwg:ImagesToTransfer",
                                           "pwg:JobState", "pwg:JobStateReasons"));
  // The address ends in the job's short id, not in its uuid.
  EXPECT_EQ(job.get<std::string>("pwg:JobUri"), "/eSCL/ScanJobs/2");
  EXPECT_EQ(job.get<std::string>("pwg:JobUuid"), second.uuid);
  EXPECT_EQ(job.get<std::string>("pwg:JobState"), "Processing");
  EXPECT_EQ(job.get<int>("pwg:ImagesToTransfer"), 3);
  EXPECT_EQ(jobs.begin()->second.get<std::string>("pwg:JobState"), "Completed");
  EXPECT_EQ(jobs.begin()->second.get<int>("pwg:ImagesCompleted"), 1);
}

TEST(ServeAnswers, StateMessageCarriesOnlyTheEnginesMessages) {
  // In the first case neither entry counts, so the element is missing. In the last, the client's
  // entry is dropped and the two others are joined with "; " in their order, although they share a
  // code.
  const std::vector<std::pair<std::vector<serve::ServedError>, std::optional<std::string>>> cases = {
      {{{"1", "a client's own", "/scanner", 1}, {"2279993", "summary", "/scanner", 3}}, std::nullopt},
      {{{"2259992", "lamp failure", "/scanner", 2}}, "lamp failure"},
      {{{"1", "a client's own", "/scanner", 1},
        {"2259992", "lamp failure", "/scanner", 2},
        {"2259992", "motor stalled", "/scanner", 2}},
       "lamp failure; motor stalled"},
  };
  for (const auto& [errors, message] : cases) {
    // The number of errors is enough to tell the cases apart: 2, 1 and 3.
    SCOPED_TRACE(errors.size());
    const auto tree = xml(serve::StatusXml(document(errors), {}));
    const auto shown = tree.get_optional<std::string>("scan:ScannerStatus.pwg:StateMessage");
    // Turns boost's optional into std's for the comparison, keeping a missing element distinct
    // from an empty one.
    EXPECT_EQ(shown ? std::optional<std::string>(*shown) : std::nullopt, message);
  }
}

TEST(ServeAnswers, CapabilitiesComeInTheOrderOfTheirSchema) {
  const auto tree = xml(serve::CapabilitiesXml(
      {"00000000-0000-4000-8000-000000000000", "00000000", "RAXAS scanner-error module", "http://x/"}));
  const auto& caps = tree.get_child("scan:ScannerCapabilities");
  // ElementsAre wants exactly these names in this order, so an element added, dropped or moved
  // fails here and has to be entered in the list too.
  EXPECT_THAT(childNames(caps), ElementsAre("pwg:Version", "pwg:MakeAndModel", "pwg:SerialNumber",
                                            "scan:UUID", "scan:AdminURI", "scan:IconURI",
                                            "scan:Platen", "scan:Adf"));
  EXPECT_THAT(childNames(caps.get_child("scan:Adf")),
              ElementsAre("scan:AdfSimplexInputCaps", "scan:FeederCapacity", "scan:AdfOptions"));
  const auto& input = caps.get_child("scan:Adf.scan:AdfSimplexInputCaps");
  EXPECT_THAT(childNames(input),
              ElementsAre("scan:MinWidth", "scan:MaxWidth", "scan:MinHeight", "scan:MaxHeight",
                          "scan:MaxScanRegions", "scan:SettingProfiles", "scan:SupportedIntents",
                          "scan:MaxOpticalXResolution", "scan:MaxOpticalYResolution"));
  EXPECT_THAT(childNames(input.get_child("scan:SettingProfiles.scan:SettingProfile")),
              ElementsAre("scan:ColorModes", "scan:ColorSpaces", "scan:DocumentFormats",
                          "scan:SupportedResolutions"));
  // The two kinds of format element are grouped, three of one and then three of the other, not
  // alternating in pairs.
  EXPECT_THAT(
      childNames(input.get_child("scan:SettingProfiles.scan:SettingProfile.scan:DocumentFormats")),
      ElementsAre("pwg:DocumentFormat", "pwg:DocumentFormat", "pwg:DocumentFormat",
                  "scan:DocumentFormatExt", "scan:DocumentFormatExt", "scan:DocumentFormatExt"));
}

TEST(ServeAnswers, TheHeadlinesSummaryNamesTheJammedPlacesAndTheEnginesText) {
  const serve::ServedError lamp{"2259992", "lamp", "/scanner", 2};
  struct Case {
    std::vector<int> codes;
    bool alertOn;
    std::vector<serve::ServedError> errors;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {{300802}, false, {}, "Paper is jammed in the feeder (300802)"},
      {{300802, 300803, 411111}, false, {}, "Paper is jammed in the feeder (300802, 300803, 411111)"},
      // 300801 is jam bit 0 unless the alert is on; the cover's code is no place.
      {{300801, 300805}, false, {}, "Paper is jammed in the feeder (300801, 300805)"},
      {{300801, 300805}, true, {}, "Paper is jammed in the feeder (300805)"},
      {{300801}, true, {}, "The feeder reports an alert"},
      {{310801, 300802}, false, {}, "The feeder cover is open"},
      {{}, false, {lamp}, "The engine reports a scanner error: lamp"},
      {{}, false, {lamp, lamp}, "The engine reports a scanner error: lamp (and 1 more)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    const serve::Facts facts = serve::testing::StartedFacts(c.codes, c.alertOn, c.errors);
    EXPECT_EQ(serve::ConditionSummary(serve::ConditionsOf(facts).front(), facts), c.summary);
  }
}

// The frames a subscriber of the log gets, from now on, each apart.
struct Frames {
  explicit Frames(serve::EventLog& log) : log_(log) {
    handle_ = log.subscribe(log.lastEventId(), [this](const std::string& frames) {
      serve::testing::AppendFrames(frames, got_);
    }).handle;
  }
  ~Frames() { log_.unsubscribe(handle_); }
  // What the log's fan-out gave so far, once it gave every frame added.
  const std::vector<std::string>& all() {
    log_.flush();
    return got_;
  }

 private:
  serve::EventLog& log_;
  std::size_t handle_ = 0;
  std::vector<std::string> got_;
};

TEST(ServeAnswers, TheStateFollowsAJobsCanceledEventAtOnce) {
  World world;
  const auto created = world.response(world.handle(http::verb::post, "/eSCL/ScanJobs", settings("")));
  ASSERT_EQ(created.result_int(), 201u);
  EXPECT_THAT(world.log.stateJson(), HasSubstr(R"("state":"Processing")"));
  const std::string location(created[http::field::location]);
  const std::string job = location.substr(location.rfind('/') + 1);
  Frames frames(world.log);
  const auto& deleted = world.response(world.handle(http::verb::delete_, "/eSCL/ScanJobs/" + job));
  ASSERT_EQ(deleted.result_int(), 200u);
  ASSERT_EQ(frames.all().size(), 2u);
  EXPECT_THAT(frames.all()[0],
              HasSubstr(R"({"event":"scanJob","job":")" + job + R"(","state":"canceled"})"));
  EXPECT_EQ(frames.all()[1].rfind("event: state\n", 0), 0u) << frames.all()[1];
  EXPECT_THAT(frames.all()[1], HasSubstr(R"("escl":{"state":"Idle")"));
}

TEST(ServeAnswers, CharactersOfFourBytesPassIntact) {
  const std::vector<std::string> intact = {
      "\xF0\x90\x80\x80",                     // U+10000, the first
      "\xF0\x9F\x98\x80",                     // U+1F600, an emoji
      "\xF4\x8F\xBF\xBF",                     // U+10FFFF, the last
      "jam \xF0\x9F\x93\x84 at 300802 \xF0\x9F\x98\x80",
  };
  for (const std::string& text : intact) {
    SCOPED_TRACE(text);
    EXPECT_EQ(serve::ValidUtf8(text), text);
    EXPECT_EQ(serve::XmlText(text), text);
    // A limit equal to the text's length cuts nothing and adds no ellipsis.
    EXPECT_EQ(serve::CutUtf8(text, text.size()), text);
  }
  // Beyond U+10FFFF there is no character: each byte is replaced.
  EXPECT_EQ(serve::ValidUtf8("\xF4\x90\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // A cut never splits one: it is kept whole or left out.
  EXPECT_EQ(serve::CutUtf8("a\xF0\x9F\x98\x80z", 4), "a\xE2\x80\xA6");
  // The letter and the emoji take 1 + 4 = 5 bytes. A limit of 4 falls inside the emoji, which is
  // left out; a limit of 5 falls right behind it, so it stays and only the z goes. The ellipsis is
  // not counted in the limit: this result is 8 bytes long. The z must not become a hex digit,
  // which would be read as part of the escape before it.
  EXPECT_EQ(serve::CutUtf8("a\xF0\x9F\x98\x80z", 5), "a\xF0\x9F\x98\x80\xE2\x80\xA6");
}

// A decoded page: grey values, one byte a pixel.
struct Pixels {
  int width = 0, height = 0;
  std::vector<unsigned char> grey;
  // Rows follow each other without padding: at a width of 850, at(849, 2) reads index 2 * 850 +
  // 849 = 2549. The range is not checked, so callers must keep x and y inside the page.
  int at(int x, int y) const { return grey[static_cast<std::size_t>(y) * width + x]; }
};
Pixels decodePng(const std::string& file) {
  png_image image{};
  // libpng's simplified reader requires the struct to be zeroed and its version set before the
  // first call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    throw std::runtime_error(image.message);
  }
  // Set between the two calls: the first has read the header, and the second converts to the
  // format found here. Colour and grey pages thus both come out as one byte a pixel and can be
  // checked alike.
  image.format = PNG_FORMAT_GRAY;
  Pixels pixels;
  pixels.width = static_cast<int>(image.width);
  pixels.height = static_cast<int>(image.height);
  // The size depends on the format as well as on width and height, so it is computed only after
  // the format is set.
  pixels.grey.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for tightly packed rows, which at() relies on.
  if (!png_image_finish_read(&image, nullptr, pixels.grey.data(), 0, nullptr)) {
    throw std::runtime_error(image.message);
  }
  return pixels;
}

TEST(ServeAnswers, ThePageIsFramedOnFourSidesAndNotBlank) {
  for (const bool colour : {true, false}) {
    SCOPED_TRACE(colour ? "colour" : "grey");
    const Pixels page = decodePng(serve::MakePage(
        {serve::ImageFormat::Png, colour ? serve::ColorMode::RGB24 : serve::ColorMode::Grayscale8,
         850, 1100, 100, serve::InputSource::Feeder},
        1));
    // The sizes are asserted first because the coordinates below are derived from them and at()
    // does not check its range.
    ASSERT_EQ(page.width, 850);
    ASSERT_EQ(page.height, 1100);
    const int w = page.width, h = page.height;
    // The middle of each side, on the frame, is black.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, h / 2}, {w - 1, h / 2}, {w / 2, 0}, {w / 2, h - 1}}) {
      EXPECT_EQ(page.at(x, y), 0) << x << "," << y;
    }
    // Just inside the frame, and in the middle of the sheet, it is paper.
    const int frame = w / 100;
    // With w = 850 the frame value is 8, so this reads x = 9 and the next line its mirror image, x
    // = 840, both at y = 650.
    EXPECT_EQ(page.at(frame + 1, h / 2 + 100), 255);
    EXPECT_EQ(page.at(w - frame - 2, h / 2 + 100), 255);
    EXPECT_EQ(page.at(w / 2, h / 2 + 100), 255);
  }
}

}  // namespace
