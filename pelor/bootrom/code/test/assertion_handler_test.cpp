// SPDX-License-Identifier: Apache-2.0
#include <dlfcn.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/assert.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bootrom_internal.h"
#include "quast/sink.h"

namespace zelvo::lumet::pelor {
namespace {

// Both Boost hooks are called directly instead of provoking a failed assertion inside Boost. The
// two cases share one set of expectations, so the extra message "no room" must leave no mark on
// the report.
TEST(BootromAssertionHandlerTest, ReportsThroughTheLoadedLoggingLibrary) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"assertion_failed",
       [] { boost::assertion_failed("size > 0", "boost::re_detail::f()", "matcher.hpp", 42); }},
      {"assertion_failed_msg",
       [] {
         boost::assertion_failed_msg("size > 0", "no room", "boost::re_detail::f()",
                                     "matcher.hpp", 42);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so that the count of one record below covers a single hook call.
    quast::CapturingSink sink;
    c.fail();
    const std::vector<quast::Record> reports = sink.records();
    // Stops the test before reports[0] is read from an empty vector.
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0].kind, quast::RecordKind::Fatal);
    EXPECT_EQ(reports[0].component, "BOOST");
    EXPECT_EQ(reports[0].text, "assertion (size > 0) failed: ");
    EXPECT_EQ(reports[0].facility, 1);
    EXPECT_EQ(reports[0].code, 11504);
    EXPECT_EQ(reports[0].function, "boost::re_detail::f()");
    EXPECT_EQ(reports[0].file, "matcher.hpp");
    EXPECT_EQ(reports[0].line, 42);
  }
}

// A null expression text is reported as an empty one.
TEST(BootromAssertionHandlerTest, NullExpressionBecomesAnEmptyText) {
  quast::CapturingSink sink;
  boost::assertion_failed(nullptr, "boost::re_detail::f()", "matcher.hpp", 42);
  // The message is null here as well, yet the text must equal that of the first call, since the
  // message does not enter it.
  boost::assertion_failed_msg(nullptr, nullptr, "boost::re_detail::f()", "matcher.hpp", 42);
  const std::vector<quast::Record> reports = sink.records();
  ASSERT_EQ(reports.size(), 2U);
  for (const quast::Record& report : reports) {
    EXPECT_EQ(report.text, "assertion () failed: ");
    EXPECT_EQ(report.function, "boost::re_detail::f()");
  }
}

// The calls that one of the fake logging libraries (test/fake_logging.cpp)
// received, loaded by its file name from the test's folder.
struct FakeLogging {
  // A failed load does not throw; it leaves a null handle, which a test must rule out before using
  // any accessor. RTLD_LOCAL keeps the fake's functions from resolving symbols of libraries loaded
  // later.
  explicit FakeLogging(const char* name) : name(name), handle(dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}
  ~FakeLogging() {
    if (handle != nullptr) dlclose(handle);
  }
  // A copy would close a handle that it never opened.
  FakeLogging(const FakeLogging&) = delete;
  FakeLogging& operator=(const FakeLogging&) = delete;

  // Returns a reference to the variable inside the library itself, so a test can reset a counter
  // as well as read it. Valid only while the handle is open and for an exported int.
  int& counter(const char* variable) const { return *static_cast<int*>(dlsym(handle, variable)); }
  int& calls() const { return counter("fakeLoggingCalls"); }
  int& nullTexts() const { return counter("fakeLoggingNullTexts"); }
  char* textBuffer() const { return static_cast<char*>(dlsym(handle, "fakeLoggingText")); }
  std::string text() const { return textBuffer(); }

  const char* name;
  void* handle;
};

// A library with only one of the two functions reports nothing and is not
// called at all.
TEST(BootromAssertionHandlerTest, ReportsNothingWithOnlyOneLoggingFunction) {
  for (const char* library : {"fake-fatal.quast.dll", "fake-log.quast.dll"}) {
    SCOPED_TRACE(library);
    // Holding the library open for the whole round lets its counter be set to zero before the
    // report and read after it.
    const FakeLogging fake(library);
    ASSERT_NE(fake.handle, nullptr) << dlerror();
    fake.calls() = 0;
    // Would show a report that took the ordinary logging path instead of the fake.
    quast::CapturingSink sink;
    detail::reportAssertion(library, "size > 0", "f", "matcher.hpp", 42);
    EXPECT_EQ(fake.calls(), 0);
    EXPECT_THAT(sink.records(), ::testing::IsEmpty());
  }
}

// Whatever Boost hands in, the logging library gets texts, never null.
TEST(BootromAssertionHandlerTest, HandsTheLoggingLibraryNoNullText) {
  const FakeLogging fake("fake-both.quast.dll");
  ASSERT_NE(fake.handle, nullptr) << dlerror();
  struct Case {
    const char* expression;
    const char* function;
    const char* file;
    const char* text;
  };
  // The third row expects the same text as the first: function and file are not part of it, and a
  // null in their place would show up in nullTexts instead.
  const Case cases[] = {{"size > 0", "f", "matcher.hpp", "assertion (size > 0) failed: "},
                        {nullptr, "f", "matcher.hpp", "assertion () failed: "},
                        {"size > 0", nullptr, nullptr, "assertion (size > 0) failed: "}};
  for (const Case& c : cases) {
    // The counters belong to the library and would otherwise add up over the rows.
    fake.calls() = 0;
    fake.nullTexts() = 0;
    // Emptied so that the text of an earlier row cannot satisfy the comparison below.
    fake.textBuffer()[0] = '\0';
    detail::reportAssertion(fake.name, c.expression, c.function, c.file, 7);
    // One call to quast_sds_fatal, which formats the text, and one to quast_sds_log, which copies
    // it to the buffer read below.
    EXPECT_EQ(fake.calls(), 2);
    EXPECT_EQ(fake.nullTexts(), 0);
    EXPECT_EQ(fake.text(), c.text);
  }
}

// There are no counters to read here, so the evidence is that the call returns normally and the
// sink stays empty.
TEST(BootromAssertionHandlerTest, ReportsNothingWithoutTheLoggingFunctions) {
  // A library that cannot be found, and one that has neither function.
  for (const char* library : {"no-such-library.dll", "libc.so.6"}) {
    SCOPED_TRACE(library);
    quast::CapturingSink sink;
    detail::reportAssertion(library, "size > 0", "f", "matcher.hpp", 42);
    EXPECT_THAT(sink.records(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace zelvo::lumet::pelor
