/*
 * Checks how a TObject is destroyed: Free first runs the BeforeDestruction chain on the whole
 * object and then deletes it. The test classes note their steps in a global log or in static
 * counters, which outlive the object and can be read afterwards. Tests share these, so they reset
 * them before counting. The last tests check that a class's own allocator is used and how class
 * names are written.
 */
#include "classlib/system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_log;

class TBase : public TObject {
 public:
  ~TBase() override { g_log.push_back("~TBase"); }

 protected:
  void BeforeDestruction() override {
    // Virtual calls still reach the derived class here: the object is whole.
    g_log.push_back("TBase teardown sees " + Describe());
    TObject::BeforeDestruction();
  }
  virtual std::string Describe() const { return "TBase"; }
};

class TDerived : public TBase {
 public:
  ~TDerived() override { g_log.push_back("~TDerived"); }

 protected:
  // Does its own step first and then calls the inherited one, so teardown runs from the most
  // derived class to the base, as destructors do.
  void BeforeDestruction() override {
    g_log.push_back("TDerived teardown, destroying=" + std::to_string(Destroying()));
    TBase::BeforeDestruction();
  }
  std::string Describe() const override { return "TDerived"; }
};

namespace inner {
class TNested : public TObject {};
template <typename T>
class TBox : public TObject {};
}  // namespace inner

TEST(ObjectTest, TeardownRunsWhileWholeThenDestructorsInOrder) {
  g_log.clear();
  // Held as a TObject, so Free has to find the derived teardown and destructor through virtual
  // calls.
  TObject* object = new TDerived;
  EXPECT_FALSE(object->Destroying());
  object->Free();
  EXPECT_EQ(g_log, (std::vector<std::string>{"TDerived teardown, destroying=1",
                                             "TBase teardown sees TDerived", "~TDerived", "~TBase"}));
}

TEST(ObjectTest, FreeOfNullDoesNothingAndFreeAndNilClears) {
  Free(nullptr);
  g_log.clear();
  TDerived* object = new TDerived;
  // One full destruction logs four entries, two teardown steps and two destructors. The second
  // call finds a null pointer and adds none.
  FreeAndNil(object);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(g_log.size(), 4u);
  FreeAndNil(object);
  EXPECT_EQ(g_log.size(), 4u);
}

class TSelfFreeing : public TObject {
 protected:
  void BeforeDestruction() override {
    ++teardowns;
    Free();  // reached again from inside the chain: must not run it twice
  }

 public:
  static int teardowns;
};
int TSelfFreeing::teardowns = 0;

TEST(ObjectTest, FreeFromInsideTheTeardownIsIgnored) {
  TSelfFreeing::teardowns = 0;
  (new TSelfFreeing)->Free();
  EXPECT_EQ(TSelfFreeing::teardowns, 1);
}

class TThrowingTeardown : public TObject {
 public:
  ~TThrowingTeardown() override { ++destroyed; }
  static int destroyed;

 protected:
  void BeforeDestruction() override { throw std::runtime_error("teardown failed"); }
};
int TThrowingTeardown::destroyed = 0;

TEST(ObjectTest, FailingTeardownStillDeletesAndReports) {
  TThrowingTeardown::destroyed = 0;
  // The exception has to come out of Free, but not before the object is deleted.
  EXPECT_THROW((new TThrowingTeardown)->Free(), std::runtime_error);
  EXPECT_EQ(TThrowingTeardown::destroyed, 1);  // no leak under the sanitizer either
}

// Instances of engine classes come from pools: a class-level allocator must be honoured by Free.
class TPooled : public TObject {
 public:
  static void* operator new(std::size_t size) {
    ++news;
    return ::operator new(size);
  }
  // The form with a size receives the size of the object really deleted, provided the delete goes
  // through the virtual destructor.
  static void operator delete(void* p, std::size_t size) {
    deleted_size = size;
    ::operator delete(p);
  }
  static int news;
  static std::size_t deleted_size;
};
int TPooled::news = 0;
std::size_t TPooled::deleted_size = 0;

class TPooledBig : public TPooled {
  // Makes the class larger than its base, so a size taken from the static type TPooled would be
  // caught.
  char payload_[100] = {};
};

TEST(ObjectTest, ClassLevelAllocatorGetsTheDynamicSize) {
  TPooled::news = 0;
  TPooled* object = new TPooledBig;
  object->Free();
  EXPECT_EQ(TPooled::news, 1);
  EXPECT_EQ(TPooled::deleted_size, sizeof(TPooledBig));
}

TEST(ObjectTest, ClassNameIsThePlainName) {
  TObject* object = new TDerived;
  EXPECT_EQ(object->ClassName(), "TDerived");
  object->Free();
  inner::TNested nested;
  EXPECT_EQ(nested.ClassName(), "TNested");
  // The namespace is dropped while the template argument stays.
  EXPECT_EQ(ClassNameOf(typeid(inner::TBox<int>)), "TBox<int>");
  EXPECT_EQ(ClassNameOf(typeid(int)), "int");
}

}  // namespace
