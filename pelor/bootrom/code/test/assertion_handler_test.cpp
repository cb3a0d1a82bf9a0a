#include <functional>
#include <string>

#include <boost/assert.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bootrom_internal.h"
#include "quast/sink.h"

namespace zelvo::lumet::pelor {
namespace {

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
    quast::CapturingSink sink;
    c.fail();
    const std::vector<quast::Record> reports = sink.records();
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
