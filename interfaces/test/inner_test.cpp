#include "active_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "quast/sink.h"
#include "zelvo/iface/ao/active_object.h"

namespace inner_test {
struct InnerData {
  int value = 0;
};
}  // namespace inner_test

namespace {

using inner_test::InnerData;
using zelvo::lumet::ao::Inner;
using ::testing::ElementsAre;

std::shared_ptr<zelvo::iface::ao::IActiveObject> makeActiveObject() {
  return zelvo::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("INNER_TEST");
}

TEST(InnerTest, DataIsValueInitialised) {
  Inner<InnerData> inner(nullptr);
  quast::CapturingSink sink;
  EXPECT_EQ(inner.get().value, 0);
}

TEST(InnerTest, OnlyAccessOffTheActiveObjectsThreadIsReported) {
  quast::CapturingSink sink;
  auto ao = makeActiveObject();
  Inner<InnerData> inner(ao);
  std::promise<int*> seen;
  ao->post([&] { seen.set_value(&inner.get().value); });
  EXPECT_EQ(seen.get_future().get(), &inner.get().value);  // second get() off-thread
  EXPECT_THAT(sink.fatalMessages(), ElementsAre("Illegal access: active object thread required"));
}

TEST(InnerTest, EachCheckReportsOnceAndStillReturnsTheData) {
  struct Case {
    std::shared_ptr<zelvo::iface::ao::IActiveObject> ao;
    const char* message;
  };
  for (const Case& c : {Case{makeActiveObject(), "Illegal access: active object thread required"},
                        Case{nullptr, "The inner data is not associated with an active object."}}) {
    SCOPED_TRACE(c.message);
    quast::CapturingSink sink;
    Inner<InnerData> inner(c.ao);
    inner.get().value = 7;
    EXPECT_EQ(inner.get().value, 7);
    const auto fatal = sink.records(quast::RecordKind::Fatal);
    ASSERT_EQ(fatal.size(), 2u);
    EXPECT_EQ(fatal[0].text, c.message);
    EXPECT_EQ(fatal[0].component, "RAXAS");
    EXPECT_EQ(fatal[0].function, "zelvo::lumet::ao::Inner<inner_test::InnerData>::get");
    EXPECT_EQ(fatal[0].facility, 1);
    EXPECT_EQ(fatal[0].code, 11504);
  }
}

TEST(QualifiedNameTest, StripsReturnTypeAndParametersAsBothCompilersWriteThem) {
  using zelvo::lumet::log::qualifiedName;
  EXPECT_EQ(qualifiedName("void ns::Cls::fn(int, std::vector<int>)"), "ns::Cls::fn");
  EXPECT_EQ(qualifiedName("virtual void ns::Cls::fn(ns::Error)"), "ns::Cls::fn");
  EXPECT_EQ(qualifiedName("ns::Cls::fn()::<lambda()>"), "ns::Cls::fn");
  EXPECT_EQ(qualifiedName("auto ns::Cls::fn()::(anonymous class)::operator()() const"),
            "ns::Cls::fn");
  EXPECT_EQ(qualifiedName("T &ns::Inner<ns::X>::get() [T = ns::X]"), "ns::Inner<ns::X>::get");
  EXPECT_EQ(qualifiedName("void ns::f(std::function<void (T *)>) [with T = Y]"), "ns::f");
  EXPECT_EQ(qualifiedName("std::map<int, int> ns::g()"), "ns::g");
}

}  // namespace
