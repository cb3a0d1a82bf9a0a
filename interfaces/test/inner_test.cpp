// SPDX-License-Identifier: Apache-2.0
#include "active_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "quast/sink.h"
#include "zelvo/iface/ao/active_object.h"

namespace inner_test {
// These types live in a named namespace because the tests compare full qualified names, and a
// compiler spells an unnamed namespace in its own way.
struct InnerData {
  int value = 0;
};

// The same forms as the compiler that builds this test writes them.
struct Named {
  explicit operator bool() const {
    name = ZELVO_FUNCTION_NAME;
    return true;
  }
  bool operator<(const Named&) const {
    name = ZELVO_FUNCTION_NAME;
    return false;
  }
  // Mutable because both operators are const and leave their name here. The later call overwrites
  // the earlier one, so a test reads it before using the next operator.
  mutable std::string name;
};

template <class T>
std::string nameInLambda(T) {
  // The macro expands inside the lambda, so the text it parses is that of the lambda's call
  // operator. Its c_str() points into a temporary that dies with the full expression, hence the
  // copy into a std::string.
  return [] { return std::string(ZELVO_FUNCTION_NAME); }();
}

template <class T>
struct Boxed {
  // Returning std::string copies the text before the macro's temporary is destroyed; a returned
  // const char* would dangle.
  std::string name() const { return ZELVO_FUNCTION_NAME; }
};

}  // namespace inner_test

namespace {

using inner_test::Boxed;
using inner_test::InnerData;
using inner_test::Named;
using inner_test::nameInLambda;
using zelvo::lumet::ao::Inner;
using ::testing::ElementsAre;

std::shared_ptr<zelvo::iface::ao::IActiveObject> makeActiveObject() {
  return zelvo::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("INNER_TEST");
}

TEST(InnerTest, DataIsValueInitialised) {
  Inner<InnerData> inner(nullptr);
  // With a null active object get() makes a fatal report, so the sink is set up before the call.
  // Only the value is checked here.
  quast::CapturingSink sink;
  EXPECT_EQ(inner.get().value, 0);
}

TEST(InnerTest, OnlyAccessOffTheActiveObjectsThreadIsReported) {
  quast::CapturingSink sink;
  auto ao = makeActiveObject();
  Inner<InnerData> inner(ao);
  std::promise<int*> seen;
  ao->post([&] { seen.set_value(&inner.get().value); });
  // Waiting on the future keeps the captured locals alive until the posted get() has run. Equal
  // addresses show that both threads reach the same object, not a copy.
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
    // This write and the read below are separate get() calls, so two reports are expected, and
    // reading 7 back shows that a reported access still reaches the stored data.
    inner.get().value = 7;
    EXPECT_EQ(inner.get().value, 7);
    const auto fatal = sink.records(quast::RecordKind::Fatal);
    // ASSERT stops the test here on a wrong count, before the indexing below.
    ASSERT_EQ(fatal.size(), 2u);
    EXPECT_EQ(fatal[0].text, c.message);
    EXPECT_EQ(fatal[0].component, "RAXAS");
    // The name is built from typeName<T>() with a literal "get", so the private report() that logs
    // it does not appear.
    EXPECT_EQ(fatal[0].function, "zelvo::lumet::ao::Inner<inner_test::InnerData>::get");
    EXPECT_EQ(fatal[0].facility, 1);
    EXPECT_EQ(fatal[0].code, 11504);
  }
}

TEST(QualifiedNameTest, StripsReturnTypeAndParametersAsBothCompilersWriteThem) {
  using zelvo::lumet::log::qualifiedName;
  struct Case {
    const char* pretty;
    const char* name;
  };
  // What g++ and clang++ write for the same functions, and the one name both give.
  const Case cases[] = {
      {"void ns::Cls::fn(int, std::vector<int>)", "ns::Cls::fn"},
      {"virtual void ns::Cls::fn(ns::Error)", "ns::Cls::fn"},
      {"ns::Cls::fn()::<lambda()>", "ns::Cls::fn"},
      {"auto ns::Cls::fn()::(anonymous class)::operator()() const", "ns::Cls::fn"},
      {"T &ns::Inner<ns::X>::get() [T = ns::X]", "ns::Inner<ns::X>::get"},
      {"T& ns::Inner<T>::get() [with T = ns::X]", "ns::Inner<ns::X>::get"},
      {"void ns::f(std::function<void (T *)>) [with T = Y]", "ns::f"},
      {"std::map<int, int> ns::g()", "ns::g"},
      {"ns::Foo::operator bool() const", "ns::Foo::operator bool"},
      {"bool ns::Foo::operator bool() const", "ns::Foo::operator bool"},
      {"bool ns::Foo::operator<(const ns::Foo&) const", "ns::Foo::operator<"},
      {"bool ns::Foo::operator<(const ns::Foo &) const", "ns::Foo::operator<"},
      {"bool ns::Foo::operator<=>(const ns::Foo&) const", "ns::Foo::operator<=>"},
      {"int ns::Foo::operator>>(int) const", "ns::Foo::operator>>"},
      {"void ns::Foo::operator()(int) const", "ns::Foo::operator()"},
      {"ns::Foo* ns::Foo::operator->()", "ns::Foo::operator->"},
      {"ns::Foo *ns::Foo::operator->()", "ns::Foo::operator->"},
      {"static void* ns::Foo::operator new(std::size_t)", "ns::Foo::operator new"},
      {"ns::Foo::operator()(int) const::<lambda()>", "ns::Foo::operator()"},
      {"auto ns::Foo::operator()(int) const::(anonymous class)::operator()() const",
       "ns::Foo::operator()"},
      {"ns::tmpl<int>(int)::<lambda()>", "ns::tmpl"},
      {"auto ns::tmpl(int)::(anonymous class)::operator()() const", "ns::tmpl"},
      {"void ns::tmpl(T) [with T = int]", "ns::tmpl"},
      {"void ns::tmpl(T) [T = int]", "ns::tmpl"},
      {"void ns::Box<T, U>::f() [with T = std::map<int, int>; U = char]",
       "ns::Box<std::map<int, int>, char>::f"},
      {"void ns::Box<std::map<int, int>, char>::f() [T = std::map<int, int>, U = char]",
       "ns::Box<std::map<int, int>, char>::f"},
      {"ns::Box<int>::f()::<lambda()>", "ns::Box<int>::f"},
      {"auto ns::Box<int>::f()::(anonymous class)::operator()() const [T = int]",
       "ns::Box<int>::f"},
  };
  // For "T& ns::Inner<T>::get() [with T = ns::X]" the name ends at the first "(" outside angle
  // brackets and starts after the last blank before it, giving "ns::Inner<T>::get"; the binding
  // then turns T into ns::X. Stopping at that "(" also drops lambda suffixes. In
  // "ns::tmpl<int>(int)::<lambda()>" the cut leaves "ns::tmpl<int>", whose trailing arguments are
  // erased.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pretty);
    EXPECT_EQ(qualifiedName(c.pretty), c.name);
  }
}

// Checks the parser against text from the compiler in use, where the table above relies on fixed
// strings. Boxed<int> keeps its arguments because they belong to the class, while nameInLambda
// loses those of the function itself.
TEST(QualifiedNameTest, NamesOperatorsTemplatesAndLambdasAsWritten) {
  Named named;
  EXPECT_TRUE(static_cast<bool>(named));
  EXPECT_EQ(named.name, "inner_test::Named::operator bool");
  EXPECT_FALSE(named < named);
  EXPECT_EQ(named.name, "inner_test::Named::operator<");
  EXPECT_EQ(nameInLambda(1), "inner_test::nameInLambda");
  EXPECT_EQ(Boxed<int>{}.name(), "inner_test::Boxed<int>::name");
}

}  // namespace
