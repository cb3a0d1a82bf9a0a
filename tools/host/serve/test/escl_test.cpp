// SPDX-License-Identifier: Apache-2.0
// The eSCL side without sockets: scan settings read by namespace and their
// limits, the jobs' rules (one at a time, random ids, the end of a job, the
// bound on what is kept), the documents, and the pages as a client decodes
// them (pixel size, the mark's corner, the PDF's structure).

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <png.h>
#include <pthread.h>

#include <boost/beast/http.hpp>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.h"
#include "escl.h"
#include "event_log.h"
#include "image.h"
#include "served_facts.h"
#include "served_state.h"
#include "status_cache.h"

namespace serve = zelvo::lumet::raxas::host::serve;
using serve::ColorMode;
using serve::ImageFormat;
using serve::InputSource;
using serve::PageSpec;
using Refusal = serve::ScanSettingsResult::Refusal;
using ::testing::HasSubstr;

namespace {

// Both declarations go inside the root tag. settings() takes them as its default, and the
// hand-built documents below splice them in too. Cases about prefixes pass their own string, since
// the URI bound to a prefix is what the reader is expected to look at.
constexpr const char* kNs =
    "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
    "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"";

// A client's usual settings, with the prefixes it likes: A4 from the feeder.
std::string settings(const std::string& scan = "scan", const std::string& pwg = "pwg",
                     const std::string& declarations = kNs, const std::string& extra = "") {
  // An empty prefix gives a bare tag, which puts the element in whatever default namespace the
  // declarations set up. With "pwg" the same call gives "<pwg:Width>2480</pwg:Width>".
  const auto e = [](const std::string& prefix, const std::string& name, const std::string& text) {
    const std::string tag = prefix.empty() ? name : prefix + ":" + name;
    return "<" + tag + ">" + text + "</" + tag + ">";
  };
  const std::string root = scan.empty() ? "ScanSettings" : scan + ":ScanSettings";
  // Texts here are matched literally by with(), so changing one, even the spaces around 3508,
  // breaks the cases that replace it. Those spaces also check that a number is read with white
  // space around it. `extra` lands last, just before the root closes.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + " " + declarations + ">" +
         e(pwg, "Version", "2.63") + "<" + (pwg.empty() ? "" : pwg + ":") + "ScanRegions><" +
         (pwg.empty() ? "" : pwg + ":") + "ScanRegion>" +
         e(pwg, "ContentRegionUnits", "escl:ThreeHundredthsOfInches") + e(pwg, "XOffset", "0") +
         e(pwg, "YOffset", "0") + e(pwg, "Width", "2480") + e(pwg, "Height", " 3508 ") + "</" +
         (pwg.empty() ? "" : pwg + ":") + "ScanRegion></" + (pwg.empty() ? "" : pwg + ":") +
         "ScanRegions>" + e(pwg, "InputSource", "Feeder") + e(scan, "ColorMode", "Grayscale8") +
         e(pwg, "DocumentFormat", "application/pdf") + e(scan, "XResolution", "300") +
         e(scan, "YResolution", "300") + extra + "</" + root + ">";
}

// What settings() must parse to. The region is given in three-hundredths of an inch, so at 300 dpi
// its numbers are the pixel numbers: 2480 x 3508.
const PageSpec kA4Feeder{ImageFormat::Pdf, ColorMode::Grayscale8, 2480, 3508, 300,
                         InputSource::Feeder};

// Runs `work` on a thread with a stack of `bytes`: a parser that recursed
// once for each level of nesting would overflow it.
void onSmallStack(std::size_t bytes, std::function<void()> work) {
  // The default thread stack is usually megabytes, enough to hide a recursive parser. The size has
  // to be set in the attributes before the thread is created.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, bytes);
  pthread_t thread;
  // A thread's start routine takes one void pointer, so the callable is moved to the heap and its
  // address passed. The new thread then owns it.
  auto* task = new std::function<void()>(std::move(work));
  ASSERT_EQ(pthread_create(&thread, &attributes,
                           [](void* argument) -> void* {
                             // Taking ownership first means the callable is deleted when the
                             // thread's routine returns.
                             std::unique_ptr<std::function<void()>> run(
                                 static_cast<std::function<void()>*>(argument));
                             (*run)();
                             return nullptr;
                           },
                           task),
            0);
  pthread_attr_destroy(&attributes);
  // Waiting here is what lets `work` capture the caller's locals by reference: they outlive the
  // thread, and what it wrote to them can be read once this returns.
  pthread_join(thread, nullptr);
}

// One document and what must come of it. `page` is compared when the refusal is None; in the
// refused cases it keeps its default and is not looked at.
struct SettingsCase {
  const char* name;
  std::string xml;
  Refusal refusal;
  PageSpec page = kA4Feeder;
};

TEST(ScanSettings, ReadByNamespaceWhateverThePrefixes) {
  const std::string escl = "http://schemas.hp.com/imaging/escl/2011/05/03";
  const std::string pwg = "http://www.pwg.org/schemas/2010/12/sm";
  // The elements settings() would normally put in the pwg namespace are in the eSCL one here, and
  // the reader is still expected to take them.
  std::string allDefault = settings("", "", "xmlns=\"" + escl + "\"");
  // Accepted cases must all give the same page. In the extension case that shows neither the
  // foreign InputSource (Platen) nor the ColorMode buried inside a foreign element (RGB24) was
  // picked up. In the DTD case the entities multiply: a is 10 characters, b is ten of a, c is
  // eight of b, so one reference stands for 800.
  const std::vector<SettingsCase> cases = {
      {"the usual prefixes", settings(), Refusal::None},
      {"other prefixes", settings("s", "p", "xmlns:s=\"" + escl + "\" xmlns:p=\"" + pwg + "\""),
       Refusal::None},
      {"scan as the default namespace",
       settings("", "pwg", "xmlns=\"" + escl + "\" xmlns:pwg=\"" + pwg + "\""), Refusal::None},
      {"every element in the default namespace", allDefault, Refusal::None},
      {"an extension of another namespace is passed over",
       settings("scan", "pwg", std::string(kNs) + " xmlns:x=\"urn:x\"",
                "<x:InputSource>Platen</x:InputSource><x:Deep><scan:ColorMode>RGB24</scan:ColorMode></x:Deep>"),
       Refusal::None},
      {"the right prefixes bound to other namespaces",
       settings("scan", "pwg", "xmlns:scan=\"urn:not-escl\" xmlns:pwg=\"urn:not-pwg\""),
       Refusal::Malformed},
      {"prefixes never declared", settings("scan", "pwg", ""), Refusal::Malformed},
      {"no namespace at all", settings("", "", ""), Refusal::Malformed},
      {"another document", "<scan:ScanJob " + std::string(kNs) + "/>", Refusal::Malformed},
      {"not XML", "<scan:ScanSettings", Refusal::Malformed},
      {"two roots", settings() + "<x/>", Refusal::Malformed},
      {"entities defined in a DTD",
       "<?xml version=\"1.0\"?><!DOCTYPE scan:ScanSettings [<!ENTITY a \"aaaaaaaaaa\">"
       "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
       "<scan:ScanSettings " + std::string(kNs) + "><scan:ColorMode>&c;</scan:ColorMode></scan:ScanSettings>",
       Refusal::Malformed},
      {"an external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
       "<scan:ScanSettings " + std::string(kNs) + "><scan:ColorMode>&e;</scan:ColorMode></scan:ScanSettings>",
       Refusal::Malformed},
      {"an undefined entity",
       "<scan:ScanSettings " + std::string(kNs) + "><scan:ColorMode>&e;</scan:ColorMode></scan:ScanSettings>",
       Refusal::Malformed},
      {"larger than 64 KiB", settings("scan", "pwg", kNs, "<!--" + std::string(70000, '-') + "-->"),
       Refusal::Malformed},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const serve::ScanSettingsResult result = serve::ParseScanSettings(c.xml);
    // The reader's own error text is printed on a mismatch, which tells which rule fired.
    EXPECT_EQ(result.refusal, c.refusal) << result.error;
    if (c.refusal == Refusal::None) {
      // An ASSERT, as the next line dereferences the optional; an EXPECT would go on into an empty
      // one.
      ASSERT_TRUE(result.settings) << result.error;
      EXPECT_EQ(*result.settings, c.page);
    } else {
      // A refusal comes without settings and with a message, so a caller has something to report
      // and nothing half read to use.
      EXPECT_FALSE(result.settings);
      EXPECT_FALSE(result.error.empty());
    }
  }
}

TEST(ScanSettings, DeepNestingIsRefusedWithoutRecursing) {
  // 5,000 levels (35 KB) on a 256 KiB stack: a recursive reader overflows it.
  std::string deep = "<scan:ScanSettings " + std::string(kNs) + ">";
  // 5,000 opening tags of 3 bytes and 5,000 closing ones of 4 make 35,000 bytes, under the 64 KiB
  // limit. The size check therefore can't be what refuses this document.
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  for (int i = 0; i < 5000; ++i) deep += "</a>";
  deep += "</scan:ScanSettings>";
  serve::ScanSettingsResult result;
  // The result is written through the reference on the small stack's thread and read after the
  // join inside onSmallStack.
  onSmallStack(256 * 1024, [&] { result = serve::ParseScanSettings(deep); });
  EXPECT_EQ(result.refusal, Refusal::Malformed);
  // Malformed alone could come from many causes; the message pins it to the depth limit.
  EXPECT_THAT(result.error, HasSubstr("nested more than 32 levels"));

  // The limit, exactly: 32 levels pass, 33 do not.
  const auto nested = [](int levels) {
    std::string xml = "<scan:ScanSettings " + std::string(kNs) + ">";
    // The root is level 1, so the loop starts at 1 and adds levels - 1 elements: nested(32) is the
    // root with 31 inside it. The X elements are in the eSCL namespace yet unknown, and they don't
    // cause a refusal by themselves.
    for (int i = 1; i < levels; ++i) xml += "<scan:X>";
    for (int i = 1; i < levels; ++i) xml += "</scan:X>";
    return xml + "</scan:ScanSettings>";
  };
  EXPECT_EQ(serve::ParseScanSettings(nested(serve::kMaxSettingsDepth)).refusal, Refusal::None);
  EXPECT_EQ(serve::ParseScanSettings(nested(serve::kMaxSettingsDepth + 1)).refusal,
            Refusal::Malformed);
  // Many elements side by side.
  std::string wide = "<scan:ScanSettings " + std::string(kNs) + ">";
  // 2,000 elements of 4 bytes are about 8 KB and two levels deep, so neither the size nor the
  // depth limit explains this refusal.
  for (int i = 0; i < 2000; ++i) wide += "<x/>";
  EXPECT_EQ(serve::ParseScanSettings(wide + "</scan:ScanSettings>").refusal, Refusal::Malformed);
}

// The settings with texts replaced, each first one in turn.
std::string with(const std::vector<std::pair<std::string, std::string>>& changes) {
  // Replacements run in order on the text as changed so far, and each touches the first match. A
  // pattern must be long enough to single out its place: ">300<" would hit XResolution whichever
  // resolution was meant, so callers include the closing tag.
  std::string xml = settings();
  for (const auto& [from, to] : changes) {
    const auto at = xml.find(from);
    // Without this throw, a pattern that no longer matches would leave the usual settings
    // unchanged and the case would test nothing.
    if (at == std::string::npos) throw std::logic_error("no " + from + " in the settings");
    xml.replace(at, from.size(), to);
  }
  return xml;
}
// Shorthand for a single replacement, passed on to the list form above.
std::string with(const std::string& from, const std::string& to) { return with({{from, to}}); }

// These documents are well formed and understood but ask for something not offered, so the answer
// must be Unsupported and not Malformed; the two refusals are kept apart.
TEST(ScanSettings, WhatTheCapabilitiesDoNotListIsUnsupported) {
  // The limits are crossed narrowly where that is possible. The feeder is 2550 wide, so 2551
  // fails. Its length limit is 4200 and the offset counts: 1000 + 3508 = 4508 is too long. A
  // height of 4200 fits the feeder but not the platen, whose limit is 3508.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"100 dpi", with(">300</scan:XResolution>", ">100</scan:XResolution>")},
      {"300 x 600 dpi", with(">300</scan:YResolution>", ">600</scan:YResolution>")},
      {"a resolution that is no number", with(">300</scan:XResolution>", ">3e2</scan:XResolution>")},
      {"both sides", with("<pwg:InputSource>", "<scan:Duplex>true</scan:Duplex><pwg:InputSource>")},
      {"48-bit colour", with(">Grayscale8<", ">RGB48<")},
      {"TIFF", with(">application/pdf<", ">image/tiff<")},
      {"a camera", with(">Feeder<", ">Camera<")},
      {"wider than the feeder", with(">2480<", ">2551<")},
      {"longer than legal", with(">0</pwg:YOffset>", ">1000</pwg:YOffset>")},
      {"legal on the platen", with({{">Feeder<", ">Platen<"}, {" 3508 ", "4200"}})},
      {"negative offset", with(">0</pwg:XOffset>", ">-1</pwg:XOffset>")},
      {"millimetres", with("escl:ThreeHundredthsOfInches", "escl:Millimeters")},
      {"two regions", with("</pwg:ScanRegions>", "<pwg:ScanRegion/></pwg:ScanRegions>")},
      {"an intent not listed", with("<pwg:InputSource>", "<scan:Intent>Bogus</scan:Intent><pwg:InputSource>")},
  };
  for (const auto& [name, xml] : cases) {
    SCOPED_TRACE(name);
    const serve::ScanSettingsResult result = serve::ParseScanSettings(xml);
    EXPECT_EQ(result.refusal, Refusal::Unsupported) << result.error;
  }
}

TEST(ScanSettings, PixelsAreExactForTheRegionAndResolution) {
  // A4 (2480 x 3508 three-hundredths of an inch) at each resolution.
  const std::vector<std::tuple<int, int, int>> cases = {
      {75, 620, 877}, {150, 1240, 1754}, {200, 1653, 2339}, {300, 2480, 3508}, {600, 4960, 7016}};
  // Sizes are three-hundredths times dpi / 300, rounded to the nearest pixel. At 200 dpi, 2480
  // gives 1653.33 and so 1653, while 3508 gives 2338.67 and so 2339; cutting off the fraction
  // would fail on the second.
  for (const auto& [resolution, width, height] : cases) {
    SCOPED_TRACE(resolution);
    // Both resolutions get the same value, because unequal ones such as 300 x 600 are refused.
    const std::string dpi = std::to_string(resolution);
    const auto result = serve::ParseScanSettings(
        with({{">300</scan:XResolution>", ">" + dpi + "</scan:XResolution>"},
              {">300</scan:YResolution>", ">" + dpi + "</scan:YResolution>"}}));
    ASSERT_TRUE(result.settings) << result.error;
    EXPECT_EQ(result.settings->resolution, resolution);
    EXPECT_EQ(result.settings->width, width);
    EXPECT_EQ(result.settings->height, height);
  }
  // Nothing but the root: the whole platen, in colour, JPEG, at 300 dpi.
  const auto bare = serve::ParseScanSettings("<scan:ScanSettings " + std::string(kNs) + "/>");
  ASSERT_TRUE(bare.settings) << bare.error;
  // These defaults are part of the contract: a client that sends no element gets this page. 2550
  // is letter's width and 3508 is A4's length, the platen's two maxima.
  EXPECT_EQ(*bare.settings, (PageSpec{ImageFormat::Jpeg, ColorMode::RGB24, 2550, 3508, 300,
                                      InputSource::Platen}));
  // DocumentFormatExt wins over DocumentFormat; legal fits the feeder.
  const auto legal = serve::ParseScanSettings(
      with({{"<pwg:DocumentFormat>",
             "<scan:DocumentFormatExt>image/png</scan:DocumentFormatExt><pwg:DocumentFormat>"},
            {" 3508 ", "4200"}}));
  ASSERT_TRUE(legal.settings) << legal.error;
  // The older DocumentFormat still says application/pdf in this document, so getting Png proves
  // which element is preferred.
  EXPECT_EQ(legal.settings->format, ImageFormat::Png);
  EXPECT_EQ(legal.settings->height, 4200);
}

// --- Jobs ---

using Clock = serve::Jobs::Clock;

// Walks a two-page job from creation to its end, then checks that ids stay unique and in order.
// Time is an argument to each call on Jobs, so the tests choose the clock and don't sleep.
TEST(Jobs, OneAtATimeWithRandomIdsAndCompletedWithTheLastPage) {
  // The first argument is the number of pages a feeder job yields, the second the time after which
  // an untouched job expires.
  serve::Jobs jobs(2, std::chrono::milliseconds(60000));
  const auto now = Clock::now();
  const serve::FaultCounts faults;
  const auto first = jobs.create(kA4Feeder, faults, now);
  ASSERT_TRUE(first);
  // 32 hex digits are 128 bits. The id is what a client puts in the job's URL.
  EXPECT_THAT(first->id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_TRUE(serve::IsUuid(first->uuid));
  // In the 8-4-4-4-12 form the version digit is at index 14, after 8 + 1 + 4 + 1 characters; 4
  // marks a random UUID.
  EXPECT_EQ(first->uuid[14], '4');
  EXPECT_FALSE(jobs.create(kA4Feeder, faults, now)) << "a second job while one runs";
  EXPECT_EQ(jobs.processing(), 1u);

  EXPECT_EQ(jobs.next(first->id, faults, true, now).answer, serve::Jobs::Answer::Page);
  const auto last = jobs.next(first->id, faults, true, now);
  EXPECT_EQ(last.answer, serve::Jobs::Answer::Page);
  EXPECT_EQ(last.page, 2);
  // The job ends in the same answer that carries its last page. A client that stops asking after
  // page two doesn't leave the scanner busy.
  EXPECT_EQ(last.ended, serve::JobState::Completed);
  // Done with its last page: the status says so and the scanner is free.
  auto listed = jobs.list(now);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, serve::JobState::Completed);
  EXPECT_EQ(listed[0].reason, "JobCompletedSuccessfully");
  EXPECT_EQ(listed[0].pagesLeft, 0);
  EXPECT_EQ(jobs.processing(), 0u);
  // A completed job is still known and says it has no more pages, whereas a removed one answers
  // Unknown (see the cancel test).
  EXPECT_EQ(jobs.next(first->id, faults, true, now).answer, serve::Jobs::Answer::NoMorePages);

  // Ids and UUIDs never repeat; the newest is listed first.
  std::set<std::string> ids = {first->id}, uuids = {first->uuid};
  // Each round has to remove its job, or the next create would be refused because one is still
  // running.
  for (int i = 0; i < 50; ++i) {
    const auto job = jobs.create(kA4Feeder, faults, now + std::chrono::seconds(i));
    ASSERT_TRUE(job);
    EXPECT_TRUE(ids.insert(job->id).second);
    EXPECT_TRUE(uuids.insert(job->uuid).second);
    ASSERT_TRUE(jobs.remove(job->id, now));
    // A removed job stays in the list as history, and being the newest it comes first.
    EXPECT_EQ(jobs.list(now)[0].id, job->id);
  }
}

// Cancelling has to release the scanner without waiting for the remaining pages, and the history
// must not grow with the number of jobs served.
TEST(Jobs, CancelFreesAtOnceAndWhatIsKeptIsBounded) {
  serve::Jobs jobs(5, std::chrono::milliseconds(1000));
  const auto now = Clock::now();
  const serve::FaultCounts faults;
  const auto job = jobs.create(kA4Feeder, faults, now);
  ASSERT_TRUE(job);
  EXPECT_EQ(jobs.next(job->id, faults, true, now).answer, serve::Jobs::Answer::Page);
  // One of five pages has been taken, so the job still has pages to give when it is removed.
  ASSERT_TRUE(jobs.remove(job->id, now));  // mid-batch
  EXPECT_EQ(jobs.processing(), 0u);
  EXPECT_EQ(jobs.list(now)[0].state, serve::JobState::Canceled);
  EXPECT_EQ(jobs.list(now)[0].reason, "JobCanceledByUser");
  // After removal the id no longer serves pages, although list() still shows the job.
  EXPECT_EQ(jobs.next(job->id, faults, true, now).answer, serve::Jobs::Answer::Unknown);
  // A second removal reports false, so a repeated cancel can be told from the first.
  EXPECT_FALSE(jobs.remove(job->id, now));
  EXPECT_TRUE(jobs.create(kA4Feeder, faults, now)) << "the scanner is free at once";

  // 300 jobs one after the other: the finished ones kept are capped.
  serve::Jobs many(1, std::chrono::milliseconds(60000));
  // With one page to a job, a single next() completes it and frees the scanner for the next
  // create, so no remove() is needed here.
  for (int i = 0; i < 300; ++i) {
    const auto next = many.create(kA4Feeder, faults, now);
    ASSERT_TRUE(next);
    ASSERT_EQ(many.next(next->id, faults, true, now).answer, serve::Jobs::Answer::Page);
  }
  EXPECT_EQ(many.list(now).size(), serve::Jobs::kMaxFinishedJobs);
  // Finished jobs are dropped once the expiry has passed again.
  EXPECT_TRUE(many.expire(now + std::chrono::minutes(2)).empty());
  EXPECT_TRUE(many.list(now).empty());
}

TEST(StatusCache, AnswersWhatTheDocumentSaysAndMakesItOncePerVersion) {
  serve::ServedState state;
  serve::Jobs jobs(2, std::chrono::milliseconds(60000));
  serve::StatusCache cache(state, jobs);
  const auto start = Clock::now();
  const serve::FaultCounts faults;
  std::string jobId;
  struct Step {
    const char* what;
    std::function<void()> change;  // before the document is asked for
    Clock::duration at;            // the time asked for, from `start`
    bool makes;                    // a new document is made
  };
  const std::vector<Step> steps = {
      {"the first", [] {}, {}, true},
      {"nothing changed", [] {}, {}, false},
      {"nothing changed, later", [] {}, std::chrono::seconds(5), false},
      {"the module started", [&] { state.setModuleFacts(serve::testing::StartedFacts()); }, {}, true},
      {"the same facts again", [&] { state.setModuleFacts(serve::testing::StartedFacts()); }, {}, false},
      {"a jam", [&] { state.setModuleFacts(serve::testing::StartedFacts({300802})); }, {}, true},
      {"a job created", [&] { jobId = jobs.create(kA4Feeder, faults, start)->id; },
       std::chrono::milliseconds(100), true},
      {"the same second of its age", [] {}, std::chrono::milliseconds(900), false},
      {"its age is a second", [] {}, std::chrono::milliseconds(1000), true},
      {"still a second", [] {}, std::chrono::milliseconds(1999), false},
      {"a page taken", [&] { jobs.next(jobId, faults, true, start); }, std::chrono::milliseconds(1999), true},
      {"a page it does not have", [&] { jobs.next("00", faults, true, start); },
       std::chrono::milliseconds(1999), false},
      {"cancelled", [&] { jobs.remove(jobId, start); }, std::chrono::seconds(2), true},
      {"expired and dropped", [&] { jobs.expire(start + std::chrono::minutes(5)); },
       std::chrono::minutes(5), true},
      {"no job, much later", [] {}, std::chrono::hours(1), false},
      {"stopping", [&] { state.setStopping(); }, std::chrono::hours(1), true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const std::uint64_t before = cache.made();
    const auto now = start + step.at;
    const std::shared_ptr<const std::string> xml = cache.get(now);
    ASSERT_TRUE(xml);
    EXPECT_EQ(*xml, serve::StatusXml(state.document(), jobs.list(now)));
    EXPECT_EQ(cache.made() - before, step.makes ? 1u : 0u);
  }
}

TEST(Jobs, FaultsEmptyFeederAndExpiry) {
  const auto now = Clock::now();
  {
    // A feeder fault aborts a feeder job (409 from then on), not a platen job.
    serve::Jobs jobs(3, std::chrono::milliseconds(60000));
    // A platen job is unaffected both by the feeder's fault count rising from 0 to 1 and by the
    // feeder having no paper, which the `false` passed to next() says.
    PageSpec platen = kA4Feeder;
    platen.source = InputSource::Platen;
    const auto job = jobs.create(platen, {0, 0}, now);
    ASSERT_TRUE(job);
    const auto page = jobs.next(job->id, {1, 0}, false, now);
    EXPECT_EQ(page.answer, serve::Jobs::Answer::Page);
    // The batch size is 3 here, but it applies to the feeder; a platen job completes with its
    // first page.
    EXPECT_EQ(page.ended, serve::JobState::Completed) << "one page from the platen";
    // The job starts with the count already at 1 and is accepted. What matters is a change after
    // creation: at 2 the job is interrupted.
    const auto feeder = jobs.create(kA4Feeder, {1, 0}, now);
    ASSERT_TRUE(feeder);
    const auto interrupted = jobs.next(feeder->id, {2, 0}, true, now);
    EXPECT_EQ(interrupted.answer, serve::Jobs::Answer::Interrupted);
    EXPECT_EQ(interrupted.ended, serve::JobState::Aborted);
    // The count is back at the value the job started with, yet the answer stays Interrupted: an
    // abort is final.
    EXPECT_EQ(jobs.next(feeder->id, {1, 0}, true, now).answer, serve::Jobs::Answer::Interrupted);
    EXPECT_EQ(jobs.list(now)[0].reason, "AbortedBySystem");
  }
  {
    // The feeder runs out: the pages given are the job.
    serve::Jobs jobs(3, std::chrono::milliseconds(60000));
    const auto job = jobs.create(kA4Feeder, {}, now);
    ASSERT_TRUE(job);
    EXPECT_EQ(jobs.next(job->id, {}, true, now).answer, serve::Jobs::Answer::Page);
    // One of up to three pages was given before the paper ran out, which counts as a normal end.
    const auto empty = jobs.next(job->id, {}, false, now);
    EXPECT_EQ(empty.answer, serve::Jobs::Answer::NoMorePages);
    EXPECT_EQ(empty.ended, serve::JobState::Completed);
    // Empty from the start: no page, aborted.
    const auto none = jobs.create(kA4Feeder, {}, now);
    ASSERT_TRUE(none);
    // The same answer as when the paper runs out later, but with no page delivered the job is
    // Aborted and not Completed.
    EXPECT_EQ(jobs.next(none->id, {}, false, now).answer, serve::Jobs::Answer::NoMorePages);
    EXPECT_EQ(jobs.list(now)[0].state, serve::JobState::Aborted);
  }
  {
    // Nobody asks: aborted at the expiry, its URL gone, the scanner free.
    serve::Jobs jobs(1, std::chrono::milliseconds(100));
    const auto job = jobs.create(kA4Feeder, {}, now);
    ASSERT_TRUE(job);
    // The limit is inclusive: at 99 ms the job lives, at 100 ms it is aborted and its id returned.
    EXPECT_TRUE(jobs.expire(now + std::chrono::milliseconds(99)).empty());
    EXPECT_EQ(jobs.expire(now + std::chrono::milliseconds(100)), std::vector<std::string>{job->id});
    EXPECT_EQ(jobs.next(job->id, {}, true, now).answer, serve::Jobs::Answer::Unknown);
    EXPECT_EQ(jobs.processing(), 0u);
    EXPECT_TRUE(jobs.create(kA4Feeder, {}, now));
  }
}

// --- Documents ---

// The document parsed by libxml2, with the two eSCL prefixes for XPath.
class Xml {
 public:
  // XML_PARSE_NONET keeps libxml2 from fetching anything over the network. If parsing fails, doc_
  // is null, no context is made, and ok() says so.
  explicit Xml(const std::string& text)
      : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET)),
        context_(doc_ ? xmlXPathNewContext(doc_) : nullptr) {
    if (context_ != nullptr) {
      // XPath resolves prefixes through this registration and not through the document's own
      // declarations, so the paths in the tests hold whatever prefixes the server writes.
      xmlXPathRegisterNs(context_, BAD_CAST "scan", BAD_CAST "http://schemas.hp.com/imaging/escl/2011/05/03");
      xmlXPathRegisterNs(context_, BAD_CAST "pwg", BAD_CAST "http://www.pwg.org/schemas/2010/12/sm");
    }
  }
  ~Xml() {
    // The context refers to the document, so it is freed first.
    if (context_ != nullptr) xmlXPathFreeContext(context_);
    if (doc_ != nullptr) xmlFreeDoc(doc_);
  }
  bool ok() const { return doc_ != nullptr; }
  // The texts of the nodes `path` selects.
  std::vector<std::string> all(const std::string& path) const {
    std::vector<std::string> out;
    xmlXPathObjectPtr found = xmlXPathEvalExpression(BAD_CAST path.c_str(), context_);
    // The node set can be null even when the evaluation succeeded, for instance when nothing
    // matched; both cases give an empty list.
    if (found != nullptr && found->nodesetval != nullptr) {
      for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
        // xmlNodeGetContent allocates the text, hence the copy into `out` and the xmlFree after
        // it.
        xmlChar* text = xmlNodeGetContent(found->nodesetval->nodeTab[i]);
        out.emplace_back(reinterpret_cast<const char*>(text));
        xmlFree(text);
      }
    }
    xmlXPathFreeObject(found);
    return out;
  }
  // Demands exactly one match. Otherwise the returned text tells the count, such as "<0 nodes>" or
  // "<2 nodes>", which fails the comparison and shows up in the failure message.
  std::string one(const std::string& path) const {
    const auto texts = all(path);
    return texts.size() == 1 ? texts[0] : "<" + std::to_string(texts.size()) + " nodes>";
  }

 private:
  // Order matters: members are initialised as declared, and the context is made from doc_.
  xmlDocPtr doc_;
  xmlXPathContextPtr context_;
};

// The fixed identity shared by the document tests and World. The sample ScannerCapabilities.xml in
// docs/escl is compared with what this produces, so changing a value here means updating that file
// as well.
serve::ScannerInfo sampleInfo() {
  return {serve::UuidFromName("RAXAS scanner-error module"),
          serve::SerialFromName("RAXAS scanner-error module"), "RAXAS scanner-error module",
          "http://127.0.0.1:8080/"};
}

TEST(EsclDocuments, CapabilitiesOfAPlatenAndAFeeder) {
  const Xml caps(serve::CapabilitiesXml(sampleInfo()));
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(caps.one("/scan:ScannerCapabilities/pwg:MakeAndModel"), "RAXAS scanner-error module");
  EXPECT_EQ(caps.one("//scan:UUID"), serve::UuidFromName("RAXAS scanner-error module"));
  EXPECT_EQ(caps.one("//scan:AdminURI"), "http://127.0.0.1:8080/");
  EXPECT_EQ(caps.one("//scan:IconURI"), "http://127.0.0.1:8080/eSCL/icon.png");
  const std::string platen = "/scan:ScannerCapabilities/scan:Platen/scan:PlatenInputCaps/";
  const std::string adf = "/scan:ScannerCapabilities/scan:Adf/scan:AdfSimplexInputCaps/";
  EXPECT_EQ(caps.one(platen + "scan:MaxHeight"), "3508");  // A4's length
  EXPECT_EQ(caps.one(adf + "scan:MaxHeight"), "4200");     // legal's, 14 in
  // Apart from the height, both sources must offer the same things. one() also makes sure there is
  // a single profile's colour space under each.
  for (const std::string& source : {platen, adf}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(caps.one(source + "scan:MaxWidth"), "2550");  // letter's width
    EXPECT_EQ(caps.one(source + "scan:MaxOpticalXResolution"), "600");
    EXPECT_EQ(caps.one(source + "scan:MaxOpticalYResolution"), "600");
    const std::string profile = source + "scan:SettingProfiles/scan:SettingProfile/";
    // ElementsAre checks the order as well as the contents, so adding or moving a mode, format or
    // resolution shows up here.
    EXPECT_THAT(caps.all(profile + "scan:ColorModes/scan:ColorMode"),
                ::testing::ElementsAre("BlackAndWhite1", "Grayscale8", "RGB24"));
    EXPECT_THAT(caps.all(profile + "scan:DocumentFormats/pwg:DocumentFormat"),
                ::testing::ElementsAre("image/jpeg", "application/pdf", "image/png"));
    EXPECT_THAT(caps.all(profile + "scan:SupportedResolutions/scan:DiscreteResolutions/"
                                   "scan:DiscreteResolution/scan:XResolution"),
                ::testing::ElementsAre("75", "150", "200", "300", "600"));
    EXPECT_EQ(caps.one(profile + "scan:ColorSpaces/scan:ColorSpace"), "sRGB");
  }
  EXPECT_EQ(caps.one("//scan:Adf/scan:AdfOptions/scan:AdfOption"), "DetectPaperLoaded");
}

// A client may remember a scanner by its UUID, so the same name has to give the same one on each
// start, and different names different ones.
TEST(EsclDocuments, IdentityIsStableForAName) {
  EXPECT_EQ(serve::UuidFromName("Office scanner"), serve::UuidFromName("Office scanner"));
  EXPECT_NE(serve::UuidFromName("Office scanner"), serve::UuidFromName("Office scanner 2"));
  EXPECT_TRUE(serve::IsUuid(serve::UuidFromName("Office scanner")));
  EXPECT_THAT(serve::SerialFromName("Office scanner"), ::testing::MatchesRegex("RX[0-9A-Z]{8}"));
  EXPECT_EQ(serve::SerialFromName("x"), serve::SerialFromName("x"));
  // Besides the empty string, each bad value has the right length of 36 and breaks one rule: a
  // dash in the wrong place, an underscore for a dash, a letter that is no hex digit. A length
  // check alone would let them through.
  for (const char* bad : {"", "0000000-0000-4000-8000-000000000000x", "00000000-0000-4000-8000_000000000000",
                          "g0000000-0000-4000-8000-000000000000"}) {
    EXPECT_FALSE(serve::IsUuid(bad)) << bad;
  }
}

serve::ServedState::Document documentOf(serve::Facts facts, bool jobActive = false) {
  if (jobActive) facts.activeJobs = 1;
  serve::ServedState state;
  state.setModuleFacts(facts);
  state.setActiveJobs(facts.activeJobs);
  return state.document();
}

TEST(EsclDocuments, StatusListsTheJobsAndTheFeeder) {
  serve::Facts facts = serve::testing::StartedFacts();
  serve::JobInfo done{"0123456789abcdef0123456789abcdef", "11111111-2222-4333-8444-555555555555",
                      serve::JobState::Completed, "JobCompletedSuccessfully", 3, 0, 42};
  serve::JobInfo canceled = done;
  canceled.id = std::string(32, 'a');
  canceled.state = serve::JobState::Canceled;
  canceled.reason = "JobCanceledByUser";
  const Xml status(serve::StatusXml(documentOf(facts), {canceled, done}));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.one("/scan:ScannerStatus/pwg:State"), "Idle");
  EXPECT_EQ(status.one("/scan:ScannerStatus/scan:AdfState"), "ScannerAdfLoaded");
  const std::string info = "/scan:ScannerStatus/scan:Jobs/scan:JobInfo";
  EXPECT_THAT(status.all(info + "/pwg:JobUri"),
              ::testing::ElementsAre("/eSCL/ScanJobs/" + canceled.id, "/eSCL/ScanJobs/" + done.id));
  EXPECT_THAT(status.all(info + "/pwg:JobState"), ::testing::ElementsAre("Canceled", "Completed"));
  EXPECT_THAT(status.all(info + "/pwg:JobStateReasons/pwg:JobStateReason"),
              ::testing::ElementsAre("JobCanceledByUser", "JobCompletedSuccessfully"));
  EXPECT_EQ(status.all(info + "/scan:Age")[1], "42");
  EXPECT_EQ(status.all(info + "/pwg:ImagesCompleted")[1], "3");
  EXPECT_EQ(status.all(info + "/pwg:ImagesToTransfer")[1], "0");
  EXPECT_EQ(status.all(info + "/pwg:JobUuid")[1], done.uuid);

  facts.paperLoaded = false;
  EXPECT_EQ(Xml(serve::StatusXml(documentOf(facts), {})).one("//scan:AdfState"), "ScannerAdfEmpty");
  facts.errors = {{"2259992", "lamp", "/scanner", 2}};
  const Xml stopped(serve::StatusXml(documentOf(facts), {}));
  EXPECT_EQ(stopped.one("//pwg:State"), "Stopped");
  EXPECT_TRUE(stopped.all("//scan:AdfState").empty()) << "no feeder state beside a stopped scanner";

  const Xml image(serve::ScanImageInfoXml(done, {ImageFormat::Png, ColorMode::BlackAndWhite1, 2481, 3508, 300}));
  EXPECT_EQ(image.one("/scan:ScanImageInfo/scan:ActualWidth"), "2481");
  EXPECT_EQ(image.one("/scan:ScanImageInfo/scan:ActualHeight"), "3508");
  EXPECT_EQ(image.one("/scan:ScanImageInfo/scan:ActualBytesPerLine"), "311");
  EXPECT_EQ(image.one("/scan:ScanImageInfo/pwg:JobUri"), "/eSCL/ScanJobs/" + done.id);
  EXPECT_EQ(image.one("/scan:ScanImageInfo/pwg:JobUuid"), done.uuid);
}

// The samples in docs/ are what the server answers.
TEST(EsclDocuments, TheSamplesInDocsAreCurrent) {
  // A file that can't be opened reads as an empty string, which then fails the comparison or the
  // parse below.
  const auto file = [](const std::string& name) {
    std::ifstream in(std::string(RAXAS_SOURCE_DIR) + "/docs/escl/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Compared byte for byte, hence the binary mode above. The status and image samples are merely
  // checked to be well formed, and the settings sample must be accepted by the real reader.
  EXPECT_EQ(file("ScannerCapabilities.xml"), serve::CapabilitiesXml(sampleInfo()));
  EXPECT_TRUE(Xml(file("ScannerStatus-job.xml")).ok());
  EXPECT_TRUE(Xml(file("ScanImageInfo.xml")).ok());
  const auto sample = serve::ParseScanSettings(file("ScanSettings.xml"));
  EXPECT_TRUE(sample.settings) << sample.error;
}

// --- Pages ---

struct Decoded {
  // The zeros double as the sign of failure: a decoder that gives up returns a default Decoded,
  // and the size checks then fail.
  int width = 0;
  int height = 0;
  int bitDepth = 0;  // PNG only
  std::vector<unsigned char> grey;  // a byte a pixel
  // Rows are stored one after another without padding. The coordinates aren't checked, so a caller
  // must stay within width and height.
  int at(int x, int y) const { return grey[static_cast<std::size_t>(y) * width + x]; }
};

Decoded decodePng(const std::string& data) {
  Decoded out;
  // Read from the raw bytes because libpng's simplified interface converts the pixels to 8 bits
  // and hides the file's own depth. The offset is 8 bytes of signature, 4 of length, 4 of chunk
  // type, 4 of width and 4 of height: 24. The colour type follows at 25.
  if (data.size() > 25) out.bitDepth = static_cast<unsigned char>(data[24]);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return {};
  // Must be set between begin and finish: PNG_IMAGE_SIZE computes the buffer from it, and libpng
  // converts the pixels to it.
  image.format = PNG_FORMAT_GRAY;
  out.grey.resize(PNG_IMAGE_SIZE(image));
  // The row stride of 0 means rows packed without gaps, which is what Decoded::at relies on.
  if (!png_image_finish_read(&image, nullptr, out.grey.data(), 0, nullptr)) return {};
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

struct JpegFail {
  // Has to stay the first member: libjpeg hands back a pointer to the manager, and the handler
  // casts it to the whole JpegFail to reach `jump`.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

Decoded decodeJpeg(const std::string& data, int* components = nullptr) {
  jpeg_decompress_struct jpeg{};
  JpegFail error{};
  jpeg.err = jpeg_std_error(&error.manager);
  // libjpeg's default handler exits the process, which would end the whole test run. A replacement
  // must not return to the library either, hence the jump.
  error.manager.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<JpegFail*>(common->err)->jump, 1);
  };
  Decoded out;
  // Set before the first libjpeg call that can fail. The struct was zeroed above, so destroying it
  // is valid even if creation itself failed.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&jpeg);
    return {};
  }
  jpeg_create_decompress(&jpeg);
  jpeg_mem_src(&jpeg, reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned long>(data.size()));
  jpeg_read_header(&jpeg, TRUE);
  // Taken from the header, before the conversion to grey asked for next, so it is the number of
  // channels in the file: 3 for colour, 1 for grey.
  if (components != nullptr) *components = jpeg.num_components;
  jpeg.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&jpeg);
  out.width = static_cast<int>(jpeg.output_width);
  out.height = static_cast<int>(jpeg.output_height);
  out.grey.resize(static_cast<std::size_t>(out.width) * out.height);
  // jpeg_read_scanlines advances output_scanline itself; that moves the row pointer on and ends
  // the loop.
  while (jpeg.output_scanline < jpeg.output_height) {
    JSAMPROW row = out.grey.data() + static_cast<std::size_t>(jpeg.output_scanline) * out.width;
    jpeg_read_scanlines(&jpeg, &row, 1);
  }
  jpeg_finish_decompress(&jpeg);
  jpeg_destroy_decompress(&jpeg);
  return out;
}

// The first mark of the page number sits near the top left: dark there,
// light where a page turned or mirrored would put it.
void expectUpright(const Decoded& page) {
  ASSERT_GT(page.width, 0);
  // These proportions must match how MakePage draws its frame and marks. At 620 pixels wide the
  // frame is 6, the mark 15 and the centre 12 + 15 + 7 = 34. So (34, 34) must be dark, and (585,
  // 34) and, at a height of 877, (34, 842) light.
  const int frame = std::max(1, page.width / 100);
  const int mark = std::max(2, page.width / 40);
  const int centre = 2 * frame + mark + mark / 2;
  // The thresholds 64 and 192 leave room for the values JPEG compression shifts, so black and
  // white needn't be exact.
  EXPECT_LT(page.at(centre, centre), 64);
  EXPECT_GT(page.at(page.width - 1 - centre, centre), 192) << "mirrored";
  EXPECT_GT(page.at(centre, page.height - 1 - centre), 192) << "upside down";
}

TEST(Pages, EveryFormatAndModeHasTheSizeAskedForUpright) {
  for (const ImageFormat format : {ImageFormat::Jpeg, ImageFormat::Pdf, ImageFormat::Png}) {
    for (const ColorMode mode : {ColorMode::BlackAndWhite1, ColorMode::Grayscale8, ColorMode::RGB24}) {
      SCOPED_TRACE(std::string(serve::MimeType(format)) + " mode " + std::to_string(static_cast<int>(mode)));
      const PageSpec layout{format, mode, 620, 877, 75};  // A4 at 75 dpi
      // Page 2 is asked for; expectUpright looks at the first mark, so this works for any page
      // that has one.
      const std::string file = serve::MakePage(layout, 2);
      Decoded page;
      int components = 0;
      if (format == ImageFormat::Png) {
        page = decodePng(file);
        EXPECT_EQ(page.bitDepth, mode == ColorMode::BlackAndWhite1 ? 1 : 8);
        // In a PNG header 2 is RGB and 0 is greyscale, and black and white is greyscale at a depth
        // of 1 bit.
        EXPECT_EQ(file[25], mode == ColorMode::RGB24 ? 2 : 0) << "the PNG colour type";
      } else if (format == ImageFormat::Jpeg) {
        page = decodeJpeg(file, &components);
        EXPECT_EQ(components, mode == ColorMode::RGB24 ? 3 : 1);
      } else {
        // One page whose image is the JPEG, over the page at the resolution.
        ASSERT_EQ(file.rfind("%PDF-1.4\n", 0), 0u);
        // A PDF measures in points, 72 to the inch, so the media box checked next is 620 x 72 / 75
        // = 595.20 by 877 x 72 / 75 = 841.92.
        EXPECT_TRUE(file.ends_with("%%EOF\n"));
        EXPECT_THAT(file, HasSubstr("/MediaBox [0 0 595.20 841.92]"));  // 620 x 877 px at 75 dpi
        EXPECT_THAT(file, HasSubstr(mode == ColorMode::RGB24 ? "/DeviceRGB" : "/DeviceGray"));
        // The search starts at the image's filter name so that it finds the image's stream and not
        // the page content's. The 7 skips "stream\n" itself.
        const auto begin = file.find("stream\n", file.find("/DCTDecode")) + 7;
        const auto end = file.find("\nendstream", begin);
        page = decodeJpeg(file.substr(begin, end - begin));
        // The cross-reference table points at each object.
        const auto xref = std::stoul(file.substr(file.rfind("startxref\n") + 10));
        ASSERT_EQ(file.compare(xref, 5, "xref\n"), 0);
        for (int object = 1; object <= 5; ++object) {
          // After "xref\n" (5 bytes) comes the line "0 6\n" (4), then entries of exactly 20 bytes
          // whose first 10 digits are the offset. Entry 0 is the free one, so object 1 is at xref
          // + 29.
          const auto offset = std::stoul(file.substr(xref + 5 + 4 + 20 * object, 10));
          // The 8 characters compared are "1 0 obj\n", which holds while object numbers have one
          // digit.
          EXPECT_EQ(file.compare(offset, 8, std::to_string(object) + " 0 obj\n"), 0) << object;
        }
      }
      EXPECT_EQ(page.width, 620);
      EXPECT_EQ(page.height, 877);
      expectUpright(page);
      // Left to PNG because it is lossless; JPEG would blur the edges into greys.
      if (mode == ColorMode::BlackAndWhite1 && format == ImageFormat::Png) {
        EXPECT_TRUE(std::all_of(page.grey.begin(), page.grey.end(), [](int v) { return v == 0 || v == 255; }));
      }
    }
  }
  // Bytes in a line: 2480 x 3 for colour, 2480 x 1 for grey, and for one bit a pixel 2481 / 8
  // rounded up, which is 311.
  EXPECT_EQ(serve::BytesPerLine({ImageFormat::Png, ColorMode::RGB24, 2480, 1, 300}), 7440);
  EXPECT_EQ(serve::BytesPerLine({ImageFormat::Png, ColorMode::Grayscale8, 2480, 1, 300}), 2480);
  EXPECT_EQ(serve::BytesPerLine({ImageFormat::Png, ColorMode::BlackAndWhite1, 2481, 1, 300}), 311);
  const Decoded icon = decodePng(serve::MakeIcon());
  EXPECT_EQ(icon.width, 64);
  EXPECT_EQ(icon.height, 64);
}

// --- HEAD, ScanImageInfo and one job at a time through the Api ---

namespace http = boost::beast::http;

struct World {
  World() {
    serve::ApiConfig config;
    config.port = 8080;
    config.scanner = sampleInfo();
    api = std::make_unique<serve::Api>(state, log, jobs, config, [](const std::string&) {});
    state.setModuleFacts(serve::testing::StartedFacts());
  }
  serve::Response handle(http::verb verb, const std::string& target, const std::string& body = "") {
    serve::Request request{verb, target, 11};
    request.set(http::field::host, "127.0.0.1:8080");
    request.body() = body;
    request.prepare_payload();
    serve::Outcome outcome = api->handle(request);
    if (auto* response = std::get_if<serve::Response>(&outcome)) return *response;
    return {};
  }
  serve::ServedState state;
  serve::EventLog log{state, "00ff00ff00ff00ff", "open"};
  serve::Jobs jobs{2, std::chrono::milliseconds(60000)};
  std::unique_ptr<serve::Api> api;
};

// Cuts the scheme and host off the Location header, leaving "/eSCL/ScanJobs/" and the id. Without
// that header substr would throw, so callers first assert a 201.
std::string path(const serve::Response& created) {
  const std::string location(created[http::field::location]);
  return location.substr(location.find("/eSCL/"));
}

TEST(EsclApi, HeadAnswersAsGetWithoutBodyOrPage) {
  World world;
  for (const char* target : {"/", "/api/state", "/eSCL/ScannerCapabilities", "/eSCL/ScannerStatus",
                             "/eSCL/icon.png"}) {
    SCOPED_TRACE(target);
    const serve::Response get = world.handle(http::verb::get, target);
    const serve::Response head = world.handle(http::verb::head, target);
    EXPECT_EQ(head.result_int(), 200u);
    EXPECT_EQ(head[http::field::content_type], get[http::field::content_type]);
    // HEAD must announce the length of the body that GET would send while sending none.
    EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size()));
    EXPECT_TRUE(head.body().empty());
  }
  const serve::Response created = world.handle(http::verb::post, "/eSCL/ScanJobs", settings());
  ASSERT_EQ(created.result_int(), 201u) << created.body();
  const std::string job = path(created);
  EXPECT_EQ(world.handle(http::verb::head, job + "/NextDocument").result_int(), 200u);
  EXPECT_EQ(world.handle(http::verb::head, job + "/NextDocument")[http::field::content_type],
            "application/pdf");
  // HEAD took no page: two pages still come.
  EXPECT_EQ(world.handle(http::verb::get, job + "/NextDocument").result_int(), 200u);
  EXPECT_EQ(world.handle(http::verb::get, job + "/NextDocument").result_int(), 200u);
  // Once the pages are used up, HEAD gives the same 404 as GET, so it reflects what a GET would
  // answer.
  EXPECT_EQ(world.handle(http::verb::head, job + "/NextDocument").result_int(), 404u);
  EXPECT_EQ(world.handle(http::verb::get, job + "/NextDocument").result_int(), 404u);
  EXPECT_EQ(world.handle(http::verb::head, "/nothing").result_int(), 404u);
  // A known target that doesn't take the method answers 405, an unknown one 404.
  EXPECT_EQ(world.handle(http::verb::head, "/api/commands").result_int(), 405u);
}

TEST(EsclApi, ScanImageInfoAndOneJobAtATime) {
  World world;
  const serve::Response created = world.handle(http::verb::post, "/eSCL/ScanJobs", settings());
  ASSERT_EQ(created.result_int(), 201u) << created.body();
  const std::string job = path(created);
  EXPECT_THAT(job, ::testing::MatchesRegex("/eSCL/ScanJobs/[0-9a-f]{32}"));
  // The first job has given no page yet, so it still holds the scanner. Being busy is a 503 with
  // Retry-After, unlike the 409 for a scanner fault.
  const serve::Response busy = world.handle(http::verb::post, "/eSCL/ScanJobs", settings());
  EXPECT_EQ(busy.result_int(), 503u);
  EXPECT_EQ(busy[http::field::retry_after], std::to_string(serve::kRetryAfterSeconds));

  const Xml info(world.handle(http::verb::get, job + "/ScanImageInfo").body());
  EXPECT_EQ(info.one("//scan:ActualWidth"), "2480");
  EXPECT_EQ(info.one("//scan:ActualHeight"), "3508");
  // One byte a pixel in Grayscale8, so the line is as many bytes as the page is wide.
  EXPECT_EQ(info.one("//scan:ActualBytesPerLine"), "2480");
  EXPECT_EQ(info.one("//pwg:JobUri"), job);
  EXPECT_EQ(world.handle(http::verb::post, job + "/ScanImageInfo").result_int(), 405u);
  // The id has the right form but belongs to no job, so this tests the lookup and not the parsing
  // of the path.
  EXPECT_EQ(world.handle(http::verb::get, "/eSCL/ScanJobs/" + std::string(32, '0') + "/ScanImageInfo")
                .result_int(),
            404u);
  // Cancelled mid-batch: the next job is taken at once.
  EXPECT_EQ(world.handle(http::verb::get, job + "/NextDocument").result_int(), 200u);
  EXPECT_EQ(world.handle(http::verb::delete_, job).result_int(), 200u);
  EXPECT_EQ(world.handle(http::verb::post, "/eSCL/ScanJobs", settings()).result_int(), 201u);

  // 5,000 levels of nesting, through the Api: 400.
  std::string deep = "<scan:ScanSettings " + std::string(kNs) + ">";
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  EXPECT_EQ(world.handle(http::verb::post, "/eSCL/ScanJobs", deep).result_int(), 400u);
}

TEST(EsclApi, PlatenScansWhileTheFeederIsJammed) {
  World world;
  world.state.setModuleFacts(serve::testing::StartedFacts({300802}));
  std::string platen = with(">Feeder<", ">Platen<");
  EXPECT_EQ(world.handle(http::verb::post, "/eSCL/ScanJobs", settings()).result_int(), 409u);
  const serve::Response created = world.handle(http::verb::post, "/eSCL/ScanJobs", platen);
  ASSERT_EQ(created.result_int(), 201u) << created.body();
  EXPECT_EQ(world.handle(http::verb::get, path(created) + "/NextDocument").result_int(), 200u);
  // An engine-reported scanner error stops the platen too.
  world.state.setModuleFacts(
      serve::testing::StartedFacts({}, false, {{"2259992", "lamp", "/scanner", 2}}));
  EXPECT_EQ(world.handle(http::verb::post, "/eSCL/ScanJobs", platen).result_int(), 409u);
}

}  // namespace
